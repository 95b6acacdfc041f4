/*
 * Starts the engine, hands control to the UCI loop, then calls threads_exit before freeing shared
 * data.
 */
#include "misc.h"
#include "polybook.h"
#include "tbprobe.h"
#include "thread.h"
#include "tt.h"
#include "uci.h"
#include "ucioption.h"

int main(int argc, char** argv) {
    print_engine_info(false);
    engine_start();
    uci_loop(argc, argv);
    threads_exit();
    TB_free();
    options_free();
    tt_free();
    pb_free();
    return 0;
}
