#include "app/ProcessEntry.h"

int main() { return sonmarix::runProcess(); }
