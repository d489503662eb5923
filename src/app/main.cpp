#include "app/ProcessEntry.h"

namespace {

// Before every other initialiser of the program, so that no thread that a library starts while the
// program is initialised can take a stop signal meant for the process.
[[gnu::constructor(101)]] void prepareStopSignalsFirst() { sonmarix::prepareStopSignals(); }

}  // namespace

int main() { return sonmarix::runProcess(); }
