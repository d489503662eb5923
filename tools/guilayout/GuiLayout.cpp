// Writes layout.json, the page list of the single-page browser GUI, from the decoder's parameter tree.
//
// The GUI has no page list of its own: every page of the tree becomes a route, holding the widget ids
// that follow the page in the tree up to the next page, so a widget added to the tree shows up in the
// GUI without touching the browser code. The route addresses carry no dot, which is what makes the web
// server answer them with index.html when a browser opens or reloads one of them directly.
//
// usage: sonmarix-gui-layout <output file>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "model/DecoderTree.h"
#include "model/StateNames.h"
#include "params/IdName.h"

namespace {

using decodertree::NodeClass;

const char* className(NodeClass cls) {
    switch (cls) {
        case NodeClass::Heading: return "heading";
        case NodeClass::SubLevel: return "page";
        case NodeClass::Break: return "break";
        case NodeClass::Bool: return "bool";
        case NodeClass::String: return "text";
        case NodeClass::Dec: return "dec";
        case NodeClass::Enum: return "choice";
        case NodeClass::Float:
        case NodeClass::FloatDb:
        case NodeClass::Tilt: return "slider";
        case NodeClass::Wave: return "wave";
        case NodeClass::Mpx: return "mpx";
        case NodeClass::Int: return "number";
        case NodeClass::Button: return "button";
        case NodeClass::Receiver: return "receiver";
        case NodeClass::ErrorList: return "notifications";
    }
    return "other";
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// "Demodulated Output" -> "demodulated-output".
std::string slug(std::string_view label) {
    std::string out;
    for (const unsigned char c : label) {
        if (std::isalnum(c)) {
            out += static_cast<char>(std::tolower(c));
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') {
        out.pop_back();
    }
    return out;
}

// Addresses the server answers itself; a page there could never be opened directly.
bool takenByServer(const std::string& path) {
    static const char* const kTaken[] = {"/websocket", "/log", "/st", "/objects.js", "/update", "/json",
                                         "/left/", "/empty/", "/right/", "/image/", "/files/", "/favicon.ico",
                                         "/html/", "/modern/", "/css/", "/js/", "/images/", "/fonts/"};
    for (const char* taken : kTaken) {
        const std::string_view t(taken);
        if (path.compare(0, t.size(), t) == 0) {
            return true;
        }
    }
    return path.find('.') != std::string::npos;
}

struct Page {
    int id = 0;
    int level = 0;
    int parent = -1;
    std::string label;
    std::string shortLabel;
    std::string path;
    std::vector<std::string> widgets;
};

// The landing page: the status an operator looks at first, by the ids the tree already has.
struct DashboardSection {
    const char* title;
    std::vector<int> ids;
    int shownWhen;  // a switch that must be on for the section to show, or ID_NONE
};

const DashboardSection kDashboard[] = {
    {"Stream",
     {PARAM_Qelv_Decoder_Enabled, PARAM_Qelv_FEEDBACK_STREAM_STATUS, PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW,
      PARAM_Qelv_FEEDBACK_LOSSMEASUREMENT, PARAM_Qelv_Decoder_Delay},
     ID_NONE},
    {"Receiver history", {OUTPUT_QelvRECEIVER}, ID_NONE},
    {"Notifications", {ID_ARDUNE_KOEK_ERRORS}, ID_NONE},
    {"GPS",
     {NOSAVEPARAM_has_gps_lock, NOSAVEPARAM_has_gps_no_lock, NOSAVEPARAM_has_gps_streamtime,
      NOSAVEPARAM_has_streamtime_timestamp, NOSAVEPARAM_has_nmea_timestamps, NOSAVEPARAM_has_nmea_timestamps_timestamp,
      NOSAVEPARAM_has_gps_1pps, NOSAVEPARAM_has_gps_1pps_speed, NOSAVEPARAM_has_gps_delay,
      NOSAVEPARAM_has_gps_delay_time, NOSAVEPARAM_gps_resampleInfo, NOSAVEPARAM_gps_bufferFillingInfo},
     PARAM_Qelv_gps_stamping_enabled},
    {"Output spectrum", {OUTPUT_FM_MPX}, ID_NONE},
    {"Output scope", {OUTPUT_FM_WAVE}, ID_NONE},
};

// A display has no label in the tree: its caption says what it shows, from its kind, the sample history
// it reads and the display whose span it shares. Empty for everything that is not a display.
std::string displayCaption(const decodertree::TreeNode& node) {
    const char* kind = node.cls == NodeClass::Wave ? "Scope" : node.cls == NodeClass::Mpx ? "Spectrum" : nullptr;
    if (node.cls == NodeClass::Receiver) {
        return "Stream packets: time left before playout, per block";
    }
    if (kind == nullptr) {
        return "";
    }
    std::string caption = kind;
    caption += node.history == decodertree::History::Detilted ? ": FM output without its tilt correction"
                                                              : ": FM output as played";
    bool followed = false;
    for (const decodertree::TreeNode& other : decodertree::decoderTreeNodes()) {
        followed = followed || other.follows == node.id;
    }
    if (node.follows != ID_NONE) {
        caption += ", at the span of the one above";
    } else if (followed) {
        caption += ", to compare with the one below";
    }
    return caption;
}

// Switches and sliders whose change takes the programme off air (or moves it in time), or takes the GUI
// itself away: the GUI asks first. A question of its own says what else the change does; without one the
// GUI's own question for the kind of control serves.
struct Confirm {
    int id;
    const char* question;
};
const Confirm kConfirm[] = {
    {PARAM_Qelv_Decoder_Enabled, nullptr},
    {PARAM_Qelv_Decoder_Delay, nullptr},
    {PARAM_WebserverEnable,
     "Switch off the web interface? This page works on until the decoder stops; from its next start no "
     "browser can reach it, and only the settings file turns it on again: \"Enable web interface=1\" in "
     "the section [Web interface]."},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sonmarix-gui-layout <output file>\n";
        return 2;
    }
    std::vector<Page> pages;
    std::vector<int> stack;  // the page ids of the levels above, by level
    for (const decodertree::TreeNode& node : decodertree::decoderTreeNodes()) {
        if (node.cls == NodeClass::SubLevel) {
            Page page;
            page.id = node.id;
            page.level = node.arg;
            page.label = node.labels[0] != nullptr ? node.labels[0] : "";
            page.shortLabel = node.labels[1] != nullptr ? node.labels[1] : page.label;
            stack.resize(static_cast<size_t>(page.level));
            page.parent = page.level > 0 && !stack.empty() ? stack.back() : -1;
            stack.push_back(page.id);
            if (page.level == 0) {
                page.path = "/";
            } else {
                std::string prefix;
                for (const Page& p : pages) {
                    if (p.id == page.parent && p.level > 0) {
                        prefix = p.path;
                    }
                }
                page.path = prefix;
            page.path += '/';
            page.path += slug(page.label);
            }
            for (const Page& p : pages) {
                if (p.path == page.path) {
                    std::cerr << "two pages of the tree share the address " << page.path << "\n";
                    return 1;
                }
            }
            if (page.level > 0 && takenByServer(page.path)) {
                std::cerr << "the page address " << page.path << " belongs to the web server\n";
                return 1;
            }
            pages.push_back(page);
            continue;
        }
        if (pages.empty()) {
            continue;  // rows above the first page are on no page
        }
        if (node.cls == NodeClass::Break) {
            pages.back().widgets.push_back("{\"break\":true}");
            continue;
        }
        const std::string caption = displayCaption(node);
        // A switch that no one can change is a status lamp: drawn as a switch, it reads as one held off.
        const bool lamp = node.cls == NodeClass::Bool &&
                          ((node.kept.cleared | node.built.cleared) & decodertree::off::kEditable) != 0;
        pages.back().widgets.push_back("{\"id\":" + std::to_string(node.id) + ",\"class\":\"" +
                                       (lamp ? "lamp" : className(node.cls)) + "\"" +
                                       (caption.empty() ? std::string() : ",\"caption\":" + jsonString(caption)) +
                                       "}");
    }

    std::string json = "{\n\"pages\":[\n";
    for (size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        json += "{\"id\":" + std::to_string(p.id) + ",\"level\":" + std::to_string(p.level) +
                ",\"parent\":" + std::to_string(p.parent) + ",\"label\":" + jsonString(p.label) +
                ",\"short\":" + jsonString(p.shortLabel) + ",\"path\":" + jsonString(p.path) + ",\"widgets\":[";
        for (size_t k = 0; k < p.widgets.size(); ++k) {
            if (k > 0) {
                json += ',';
            }
            json += p.widgets[k];
        }
        json += i + 1 < pages.size() ? "]},\n" : "]}\n";
    }
    json += "],\n\"dashboard\":[\n";
    const size_t sections = sizeof kDashboard / sizeof kDashboard[0];
    for (size_t i = 0; i < sections; ++i) {
        const DashboardSection& s = kDashboard[i];
        json += "{\"title\":" + jsonString(s.title) + ",\"shownWhen\":" + std::to_string(s.shownWhen) + ",\"ids\":[";
        for (size_t k = 0; k < s.ids.size(); ++k) {
            if (k > 0) {
                json += ',';
            }
            json += std::to_string(s.ids[k]);
        }
        json += i + 1 < sections ? "]},\n" : "]}\n";
    }
    json += "],\n\"confirm\":[";
    for (size_t k = 0; k < sizeof kConfirm / sizeof kConfirm[0]; ++k) {
        if (k > 0) {
            json += ',';
        }
        json += std::to_string(kConfirm[k].id);
    }
    json += "],\n\"questions\":{";
    bool firstQuestion = true;
    for (const Confirm& c : kConfirm) {
        if (c.question != nullptr) {
            json += (firstQuestion ? "\"" : ",\"") + std::to_string(c.id) + "\":" + jsonString(c.question);
            firstQuestion = false;
        }
    }
    json += "},\n\"stateOff\":" + jsonString(statenames::kDecoderOff) + ",\n\"states\":[\n";
    for (size_t i = 0; i < std::size(statenames::kStateNames); ++i) {
        const statenames::StateNames& s = statenames::kStateNames[i];
        json += "{\"id\":" + std::to_string(s.id) + ",\"title\":" + jsonString(s.title) +
                ",\"good\":" + std::to_string(s.good) + ",\"names\":[";
        for (size_t k = 0; k < s.names.size(); ++k) {
            json += (k > 0 ? "," : "") + jsonString(s.names[k]);
        }
        json += i + 1 < std::size(statenames::kStateNames) ? "]},\n" : "]}\n";
    }
    json += "]\n}\n";

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << json;
    return out.good() ? 0 : 1;
}
