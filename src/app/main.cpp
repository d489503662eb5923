#include <cstdio>

#include "app/ProcessEntry.h"

namespace {

// Before every other initialiser of the program, so that no thread that a library starts while the
// program is initialised can take a stop signal meant for the process.
[[gnu::constructor(101)]] void prepareStopSignalsFirst() { sonmarix::prepareStopSignals(); }

}  // namespace

int main(int argc, char** /*argv*/) {
    // The decoder takes no arguments: one given by mistake (--help among them) must not start a decoder on
    // the ports of one that may already run.
    if (argc > 1) {
        std::fputs("usage: sonmarix-decoder (no arguments: the settings are in ~/Sonmarix_Decoder.ini, the log in "
                   "~/Sonmarix_Decoder.log/)\n",
                   stderr);
        return 2;
    }
    const int exitCode = sonmarix::runProcess();
    sonmarix::boundProcessEnd(exitCode);
    return exitCode;
}
