#include "bitboard.h"
#include "misc.h"
#include "position.h"
#include "psqt.h"
#include "uci.h"

int main(int argc, char** argv) {
    print_engine_info(false);
    psqt_init();
    bitboards_init();
    zob_init();
    uci_loop(argc, argv);
    return 0;
}
