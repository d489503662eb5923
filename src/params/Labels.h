#pragma once

#include <cstddef>

// The small fixed records every parameter is built from. The tree builder fills one scratch instance of
// each before every constructor call; the parameter copies what it needs, so the records can be reused.

// Copies at most maxChars characters of src (null counts as empty) into dst, which holds dstSize bytes,
// and always terminates it. Returns the number of characters copied.
size_t copyBounded(char* dst, size_t dstSize, const char* src, size_t maxChars);

// Up to four label variants, longest first. Each has the form label, "|", printf format of the value,
// for example "Volume|%+.2f dB (%.1f%%)".
struct LabelList {
    static constexpr int kVariants = 4;
    static constexpr int kTextSize = 101;
    static constexpr int kMaxChars = 100;

    LabelList() = default;
    explicit LabelList(const char* first) { reset(first); }

    // Position k (1 to 4) takes tk cut to 100 characters and count becomes k; a null tk empties that
    // position and leaves count alone, so count ends as the position of the last text given.
    LabelList& set(const char* t1, const char* t2 = nullptr, const char* t3 = nullptr,
                   const char* t4 = nullptr);

    // Clears everything (count 0), then sets the first variant when one is given.
    LabelList& reset(const char* t1 = nullptr);

    int count = 0;
    char text[kVariants][kTextSize] = {};
};

// A page or parameter name. A non-empty short name is what gets displayed; nothing fills it here.
struct NameRecord {
    static constexpr int kTextSize = 101;
    static constexpr int kMaxChars = 100;

    // Clears the record; a given name is copied (cut to 100 characters) and count becomes 1.
    NameRecord& set(const char* text);

    // The short name when there is one, else the name.
    const char* displayText() const { return shortName[0] != '\0' ? shortName : name; }

    int count = 0;
    char name[kTextSize] = {};
    char shortName[kTextSize] = {};
};

// The 8-character settings key and an optional alternate key.
struct IniKey {
    static constexpr int kTextSize = 9;
    static constexpr int kMaxChars = 8;

    IniKey() = default;
    explicit IniKey(const char* text) { reset(text); }

    // Both cut to 8 characters; a null alternate key leaves it empty. A null key counts as empty.
    IniKey& set(const char* text, const char* alternate = nullptr);

    // Clears both keys, then sets the key without an alternate.
    IniKey& reset(const char* text = nullptr);

    char key[kTextSize] = {};
    char altKey[kTextSize] = {};
};

// Label variants double as printf formats. Before one is handed to snprintf with the kind's arguments,
// its conversions are checked against what the kind passes, so a label that asks for something else is
// never formatted (the kind shows it as plain text instead).
//
// Classes of a conversion: 's' text, 'i' int (d, i, o, u, x, X, c), 'l' long (the same with l),
// 'I' long long (with ll), 'f' double (f, F, e, E, g, G, a, A). '%%' is not a conversion.
// Returns the number of conversions written to classes (at most maxClasses are stored), or -1 for a
// format that uses anything else: '*' widths, positional arguments, %n, %p, long double, a lone '%'.
int scanLabelFormat(const char* format, char* classes, int maxClasses);

// True when every conversion of format has the class at the same position of signature and there are
// no more conversions than signature has characters (fewer are fine: printf ignores surplus arguments).
bool labelFormatMatches(const char* format, const char* signature);
