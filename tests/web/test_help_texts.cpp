/*
 * Checks the table of help texts behind the decoder's web interface: which ids offer a text, how
 * the texts are stored, and whether the names they quote exist in the GUIs. Three of the tests
 * read the shared table from decoderHelpTexts(), and the last one fills two tables of its own. For
 * the name test, shownNames() gathers widget labels and option choices into a set, between() cuts
 * the quoted names and list items out of a text, and each of them is looked up in that set.
 * runTogether() adds a check on the spacing between sentences.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/DecoderTree.h"
#include "model/OptionTables.h"
#include "params/IdName.h"
#include "web/HelpTexts.h"

namespace {

// The two checks pin the exact set of offered ids. The search in the list fails for an id that
// should not be offered, and the count of 16, the length of the list, fails when one is missing. A
// row that gains or loses its help needs a change in both places.
TEST(HelpTexts, OfferedRowsAndWithheldOnes) {
    const web::HelpTextTable& t = web::decoderHelpTexts();
    const int offered[] = {PARAM_WebserverPort,
                           PARAM_WebServer_Whitelist,
                           NOSAVEPARAM_DSO_Device,
                           PARAM_DSO_Volume,
                           PARAM_fmoutputtilt_tone_on,
                           PARAM_fmoutputtilt_tone_freq,
                           PARAM_fmoutputtilt_on,
                           PARAM_fmoutputtilt_rc,
                           PARAM_fm_calibrate_hightilt_on,
                           PARAM_fm_calibrate_hightilt_rc,
                           PARAM_Qelv_PasswordProtectStream,
                           PARAM_Qelv_Key,
                           NOSAVEPARAM_Qelv_Password,
                           NOSAVEPARAM_Qelv_Password_Apply,
                           NOSAVEPARAM_Qelv_Hash,
                           NOSAVEPARAM_Qelv_Hash_Apply};
    int count = 0;
    // The range runs past both ends of the table, so offersHelp also has to refuse negative ids
    // and ids above the last row.
    for (int id = -5; id < 14000; ++id) {
        if (web::offersHelp(t, id)) {
            ++count;
            EXPECT_NE(std::find(std::begin(offered), std::end(offered), id), std::end(offered)) << id;
        }
    }
    EXPECT_EQ(count, 16);

    // A text withheld by its flag, an offered empty text, a registered id without a row, ids beyond the
    // table.
    EXPECT_STRNE(web::helpTextFor(t, PARAM_WebserverEnable), "");
    EXPECT_FALSE(web::offersHelp(t, PARAM_WebserverEnable));
    // The flag is set here and the row is still not offered, because its text is empty. A set flag
    // alone is not enough.
    EXPECT_EQ(t.flags[NOSAVEPARAM_SWVERSION], 1);
    EXPECT_FALSE(web::offersHelp(t, NOSAVEPARAM_SWVERSION));
    EXPECT_FALSE(web::offersHelp(t, PARAM_Qelv_FEEDBACK_STREAM_STATUS));
    for (const int id : {12000, static_cast<int>(ID_OPEN_SYSTEM_INFO), -1}) {
        EXPECT_STREQ(web::helpTextFor(t, id), "") << id;
    }
    // Compares the pointers, not the characters: the last id of the table must answer the stored
    // text itself and not the empty text given for ids outside.
    EXPECT_EQ(web::helpTextFor(t, 11999), t.texts[11999]);
}

TEST(HelpTexts, TextsAreStoredRaw) {
    const web::HelpTextTable& t = web::decoderHelpTexts();
    // Raw means that entities, quotes and line feeds are kept as they are. The escaping for
    // JavaScript is added only when the widget script is written, so a text escaped here would be
    // escaped twice.
    EXPECT_STREQ(web::helpTextFor(t, PARAM_Qelv_PasswordProtectStream),
                 "Accepts only a stream that the encoder has encoded with the &ldquo;Active hash&rdquo;, to make it "
                 "hard for external parties to take over the stream.\n\n(We say \"make it hard\" because in the end, "
                 "anything can be hacked).");
    EXPECT_STREQ(web::helpTextFor(t, PARAM_WebserverPort),
                 "Web interface port number.\n\nThe port number at which the web interface can be reached. To access "
                 "it, go to http://ip_address_of_pc:port/\n\nSo for example, on a local pc with the web host "
                 "configured at port 8080 you can use http://127.0.0.1:8080/ .");
    const std::string tone = web::helpTextFor(t, PARAM_fmoutputtilt_tone_on);
    EXPECT_NE(tone.find("include:<ul class=\"c13 lst-kix_list_25-0 start\"><li class=\"c7 c18\">Sine</li>"),
              std::string::npos);
    EXPECT_EQ(tone.substr(tone.size() - 10), "</li></ul>");
    // Plain ASCII with line feeds as the only control character, no backslash.
    for (int id = 0; id < web::HelpTextTable::kIds; ++id) {
        for (const char* c = t.texts[id]; *c != '\0'; ++c) {
            // A byte above 0x7F fails whether char is signed or not: as a negative number it
            // misses the lower bound, as a positive one the upper.
            EXPECT_TRUE((*c >= 0x20 && *c < 0x7F) || *c == '\n') << id;
            EXPECT_NE(*c, '\\') << id;
        }
    }
}

// Every name the GUIs show: page and heading titles, widget labels (the part before the bar) and the
// choices of the fixed option lists.
std::set<std::string> shownNames() {
    std::set<std::string> names;
    for (const decodertree::TreeNode& node : decodertree::decoderTreeNodes()) {
        for (const char* label : node.labels) {
            if (label != nullptr) {
                const std::string text = label;
                // A label without a bar is kept whole, since find then answers npos and substr
                // takes everything. "Gain|%.1f dB" would give "Gain".
                names.insert(text.substr(0, text.find('|')));
            }
        }
    }
    for (const OptionEntry& o : kTestSignalOptions) {
        names.insert(o.label);
    }
    for (const OptionEntry& o : kDeemphasisOptions) {
        names.insert(o.label);
    }
    return names;
}

// The texts between each `open` (up to the next `>` when openEnd is given) and the following `close`.
std::vector<std::string> between(const std::string& text, const std::string& open, const std::string& close,
                                 const char* openEnd = nullptr) {
    std::vector<std::string> found;
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        size_t start = at + open.size();
        if (openEnd != nullptr) {
            start = text.find(openEnd, start);
            if (start == std::string::npos) {
                // An opening mark that is never completed ends the search, and what was found
                // before it is still returned.
                break;
            }
            start += 1;
        }
        const size_t end = text.find(close, start);
        if (end == std::string::npos) {
            break;
        }
        found.push_back(text.substr(start, end - start));
        // Goes on behind the closing mark, so the pieces never overlap.
        at = end + close.size();
    }
    return found;
}

// "word.Next": a sentence that ends without the space before the next one.
std::vector<std::string> runTogether(const std::string& text) {
    std::vector<std::string> found;
    // Both neighbours of i must exist. Writing the bound as i + 1 < size keeps the unsigned
    // arithmetic from wrapping on an empty text.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        const char before = text[i - 1];
        const bool end = text[i] == '.' || text[i] == '!' || text[i] == '?';
        // Only a small letter or a closing bracket before the mark counts, so "1.5" and "U.S"
        // pass, while "word.Next" is reported as "d.N".
        if (end && ((before >= 'a' && before <= 'z') || before == ')') && text[i + 1] >= 'A' && text[i + 1] <= 'Z') {
            found.push_back(text.substr(i - 1, 3));
        }
    }
    return found;
}

// What a help text names is there and called so, and its sentences are apart.
TEST(HelpTexts, NameOnlyWhatTheGuisShow) {
    const web::HelpTextTable& t = web::decoderHelpTexts();
    const std::set<std::string> names = shownNames();
    // Sound systems and products this decoder has no part of, and a control kind neither GUI draws.
    const char* const absent[] = {"WDM", "ASIO", "WASAPI", "DirectSound", "Windows", "checkbox", "Zenfa", "Mirqa"};
    for (int id = 0; id < web::HelpTextTable::kIds; ++id) {
        const std::string text = t.texts[id];
        EXPECT_EQ(runTogether(text), std::vector<std::string>{}) << id << ": " << text;
        for (const char* word : absent) {
            EXPECT_EQ(text.find(word), std::string::npos) << id << " names " << word;
        }
        for (const std::string& q : between(text, "&ldquo;", "&rdquo;")) {
            // A menu path names each of its steps.
            size_t from = 0;
            // The separator is 6 characters long. With A, a separator and B, the first round
            // checks A and moves from to 7. The second finds no further separator, checks the
            // rest, B, and sets from to npos, which ends the loop. A quote without a separator is
            // checked whole as a single step.
            for (size_t at = q.find(" &gt; "); from != std::string::npos; at = q.find(" &gt; ", from)) {
                const std::string step = q.substr(from, at == std::string::npos ? std::string::npos : at - from);
                EXPECT_TRUE(names.contains(step)) << id << " names \"" << step << "\", which no GUI shows";
                from = at == std::string::npos ? at : at + 6;
            }
        }
        for (const std::string& choice : between(text, "<li", "</li>", ">")) {
            EXPECT_TRUE(names.contains(choice)) << id << " lists \"" << choice << "\", which is not offered";
        }
    }
    // The test tone's list is the whole choice, in the order offered.
    std::vector<std::string> offered;
    for (const OptionEntry& o : kTestSignalOptions) {
        offered.push_back(o.label);
    }
    EXPECT_EQ(between(web::helpTextFor(t, PARAM_fmoutputtilt_tone_on), "<li", "</li>", ">"), offered);
}

TEST(HelpTexts, FillingOverwritesWhateverWasThere) {
    auto a = std::make_unique<web::HelpTextTable>();
    auto b = std::make_unique<web::HelpTextTable>();
    // The fill pattern exposes bytes that initHelpTexts leaves alone: they would keep 0x5A in one
    // table and differ from the other, which did not get the pattern. memcmp looks at the whole
    // object, so padding counts too.
    std::memset(a.get(), 0x5A, sizeof *a);
    web::initHelpTexts(*a);
    web::initHelpTexts(*b);
    EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof *a), 0);
    // An id without help must be cleared actively, to flag 0 and an empty text.
    EXPECT_EQ(a->flags[4000], 0);
    EXPECT_STREQ(a->texts[4000], "");
}

}  // namespace
