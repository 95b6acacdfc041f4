#include "bitbase.h"
#include "bitboard.h"
#include "endgame.h"
#include "misc.h"
#include "polybook.h"
#include "position.h"
#include "psqt.h"
#include "search.h"
#include "tbprobe.h"
#include "thread.h"
#include "tt.h"
#include "uci.h"
#include "ucioption.h"

int main(int argc, char** argv) {
    print_engine_info(false);
    psqt_init();
    bitboards_init();
    zob_init();
    bitbases_init();
    endgames_init();
    threads_init();
    options_init();
    search_clear();
    uci_loop(argc, argv);
    threads_exit();
    TB_free();
    options_free();
    tt_free();
    pb_free();
    return 0;
}
