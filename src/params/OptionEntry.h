#pragma once

#include <string>

// One choice of an enumeration's table: the id is the value, the name is the text the settings file
// stores (and the only text that parses), the label is what a browser shows. The tables belong to their
// builders and outlive the enumerations that point into them.
struct OptionEntry {
    // The id that stands for no option.
    static constexpr int kNoOption = -9999;

    int id = 0;
    std::string name;
    std::string label;
    int level = 0;            // handed to the browser with each option
    bool labelShown = true;   // false: the enumeration's label line shows an empty text for this option
    int reserved = 0;         // carried with the entry; the parameters do not read it
};
