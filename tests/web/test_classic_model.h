/*
 * Builds a small parameter tree in memory, whose ids, captions and values the expected mark-up of
 * the page tests repeats. Pages, headings, widgets and breaks stand in one flat list in the order
 * they are drawn. A page's depth is the level it is given, and the entries after it are its
 * content up to the next page. The constructor fills the list through add and page, so the order
 * of its calls is the layout.
 */
#pragma once

#include <memory>
#include <string>

#include "params/ApplicationRoot.h"
#include "params/IdName.h"
#include "params/OptionEntry.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/ParameterModel.h"

namespace classictest {

// Ids of the small tree below.
inline constexpr int kTop = ID_SUBLEVEL_GLOBAL;
inline constexpr int kWebPage = ID_SUBLEVEL_GLOBAL_WEB;
inline constexpr int kFmPage = ID_SUBLEVEL_SOUNDCARDS_FM;
inline constexpr int kDecoderPage = ID_SUBLEVEL_Qelv;
inline constexpr int kGpsPage = ID_SUBLEVEL_Qelv_GPS;
inline constexpr int kSecurityPage = ID_SUBLEVEL_Qelv_SECURITY;
inline constexpr int kWebHeading = 200;
inline constexpr int kWebEnable = 201;
inline constexpr int kWebPort = 202;
inline constexpr int kAccessHeading = 203;
inline constexpr int kWhitelist = 204;
inline constexpr int kStatusText = 205;
inline constexpr int kVolume = 210;
inline constexpr int kDevice = 220;
inline constexpr int kGpsEnable = 230;

// The drop-down shows the longer of the two names, which is the one the tests expect.
inline const OptionEntry kCards[] = {
    {0, "Card A", "Card A (analog)", 0, true, 0},
    {1, "Card B", "Card B (digital)", 0, true, 0},
};

// A decoder-like tree: the top page with three pages, the last with two sub-pages.
//   Main
//     Web interface: heading "Web server" (switch, port), new column, heading "Access" (whitelist,
//                    a read-only text)
//     FM output:     volume slider
//     Decoder:       sound card choice
//       GPS:         switch
//       Security
struct ClassicModel {
    ClassicModel() {
        // The root is given its model before the first parameter is made, since the parameters are
        // built with the root's address.
        root.model = model.get();
        page(kTop, 0, "Main");
        page(kWebPage, 1, "Web interface");
        add(kWebHeading, new PHr(&root, text(), kWebHeading, "Web server", true, 1, 0, 0));
        // One label list serves the whole tree and is filled anew before each labelled parameter;
        // without the reset, a parameter would be given the caption before it. The text ahead of
        // the bar is the caption.
        labels.reset("Enable web interface|%s");
        add(kWebEnable, new PBool(&root, text(), kWebEnable, true, PBool::BOOL_SWITCH, nullptr, nullptr, nullptr,
                                  &labels));
        labels.reset("Port|%d");
        add(kWebPort, new PDec(&root, text(), kWebPort, 8080, nullptr, nullptr, nullptr, &labels));
        // A break has no id of its own. It parts the two headings into two columns.
        add(ID_NONE, new PBr(&root, text(), false, true, 1));
        add(kAccessHeading, new PHr(&root, text(), kAccessHeading, "Access", true, 1, 0, 0));
        labels.reset("Whitelist|%s");
        add(kWhitelist, new PString(&root, text(), kWhitelist, 64, "127.0.0.1", nullptr, nullptr, nullptr, &labels));
        labels.reset("Status|%s");
        add(kStatusText, new Param(&root, text(), kStatusText, ParamKind::kDisplayText, &labels));
        page(kFmPage, 1, "FM output");
        labels.reset("Volume|%.2f");
        add(kVolume, new PFloat(&root, text(), kVolume, 0.0f, 1.0f, 1.0f, 0.5f, 2, 1.0f, nullptr, nullptr, nullptr,
                                &labels, 1.0f));
        page(kDecoderPage, 1, "Decoder");
        labels.reset("Device|%s");
        add(kDevice, new PEnum(&root, text(), kDevice, kCards, true, 2, 1, 1, nullptr, nullptr, nullptr, &labels));
        page(kGpsPage, 2, "GPS");
        labels.reset("GPS|%s");
        add(kGpsEnable, new PBool(&root, text(), kGpsEnable, false, PBool::BOOL_SWITCH, nullptr, nullptr, nullptr,
                                  &labels));
        page(kSecurityPage, 2, "Security");
        // Taken after the last entry, so that breaks count too.
        model->paramCount = static_cast<int>(model->params.size());
    }

    char* text() { return model->clientText; }
    // The position is the present size of the list, so an entry goes to its end.
    void add(int id, Param* p) { model->addParam(id, p, static_cast<int>(model->params.size())); }
    // Level 0 is the top page, 1 a page under it and 2 a sub-page of the last level 1 page before
    // it.
    void page(int id, int level, const char* name) {
        labels.reset(name);
        add(id, new PSubLevel(&root, text(), id, level, &labels));
    }

    // Declared ahead of the model, so it is destroyed after it; the parameters were built with its
    // address.
    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    LabelList labels;
};

}  // namespace classictest
