#include "model/SettingsFile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "log/Logger.h"
#include "log/Notification.h"
#include "params/IdName.h"
#include "params/PEnum.h"
#include "params/Param.h"
#include "params/PString.h"
#include "params/ParameterModel.h"
#include "params/ValueParam.h"

namespace {

constexpr size_t kNameCompareLength = 127;
constexpr const char* kVersionSection = "Preset info";
constexpr const char* kVersionKey = "Software version";
// Files written before this version stored text values as they stood.
constexpr float kFirstEscapingVersion = 9.7f;
constexpr int kBusyWaitSteps = 100;

std::string textOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

std::string cutName(const char* name) {
    std::string text = textOrEmpty(name);
    if (text.size() > kNameCompareLength) {
        text.resize(kNameCompareLength);
    }
    return text;
}

bool isTextKind(const Param* param) { return param->kind == ParamKind::kText; }

// Texts, and the choices that keep a name they do not list (a sound card or network interface absent
// today), hold whatever the file gave them: their backslashes are escaped as well as their line breaks,
// so that every such value comes back from the file exactly as it was saved.
bool holdsFreeText(const Param* param) {
    if (isTextKind(param)) {
        return true;
    }
    const auto* choice = dynamic_cast<const PEnum*>(param);
    return choice != nullptr && choice->keepUndetected;
}

// The number at the start of text as the C library's atof reads it in the "C" locale; 0 when there is none.
double leadingNumber(const std::string& text) {
    const char* p = text.c_str();
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    // from_chars reads a minus sign but not a plus sign.
    if (*p == '+') {
        ++p;
        if (*p == '-') {
            return 0.0;
        }
    }
    double value = 0.0;
    const auto result = std::from_chars(p, p + std::strlen(p), value);
    return result.ec == std::errc() ? value : 0.0;
}

// An empty text is what every value kind ignores in setFromText; for a text parameter it is a value of
// its own, so it is set here the way setFromText sets any other text.
void clearTextValue(Param* param) {
    if (ParamKind::valueTypeOf(param->kind) != ParamKind::ValueType::Text) {
        return;
    }
    auto* text = static_cast<ValueParam<char*>*>(param);
    char empty[1] = {'\0'};
    const bool changed = text->setValue(empty);
    char* current = text->value();
    if (current != nullptr && !text->equals(text->values[ValueParam<char*>::kUser], current)) {
        text->store(&text->values[ValueParam<char*>::kUser], current);
        if (!changed) {
            text->markValueChanged(ClientSlot::kAll);
        }
    }
    text->changeState = ChangeState::kUser;
}

// Whether the value in force differs from what the file said, beyond the way each kind writes its
// numbers ("0.1" comes back as "0.100000001", "+5" as "5"). A choice the list does not offer gives way
// to the default choice, unless the choice keeps unlisted names (a sound card absent today).
bool valueWasCorrected(Param* param, const std::string& written, const std::string& inForce) {
    switch (ParamKind::valueTypeOf(param->kind)) {
        case ParamKind::ValueType::Int: {
            const auto* choice = dynamic_cast<const PEnum*>(param);
            if (choice == nullptr || choice->keepUndetected) {
                return false;
            }
            // The choice's name is matched without its trailing blanks.
            const size_t end = written.find_last_not_of(' ');
            return written.substr(0, end == std::string::npos ? 0 : end + 1) != inForce;
        }
        case ParamKind::ValueType::Float:
        case ParamKind::ValueType::Int64: {
            const double a = std::strtod(written.c_str(), nullptr);
            const double b = std::strtod(inForce.c_str(), nullptr);
            return !std::isfinite(a) || std::fabs(a - b) > 1e-6 * std::max(1.0, std::fabs(a));
        }
        case ParamKind::ValueType::Text:
            return written != inForce;
        default:
            return false;
    }
}

// A value as a correction line shows it. A log line holds 511 bytes and a notification 255 with its
// time: a long value (a whitelist of a thousand characters, perhaps with long runs of blanks) would fill
// them with its middle and push out what the line says. Its start is shown instead, runs of blanks as
// one and cut at a blank where there is one, with its length.
constexpr size_t kShownValueLimit = 60;
constexpr size_t kShownValueStart = 40;

std::string shownValue(const std::string& value) {
    if (value.size() <= kShownValueLimit) {
        return value;
    }
    std::string start;
    size_t i = 0;
    for (; i < value.size() && start.size() < kShownValueStart; ++i) {
        const bool blank = value[i] == ' ' || value[i] == '\t';
        if (!blank) {
            start += value[i];
        } else if (!start.empty() && start.back() != ' ') {
            start += ' ';
        }
    }
    // A character of several bytes is not cut in two.
    while (i < value.size() && (static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) {
        start += value[i++];
    }
    const bool cut = value.find_first_not_of(" \t", i) != std::string::npos;
    if (cut && start.find(' ') != std::string::npos && value[i] != ' ' && value[i] != '\t') {
        start.resize(start.rfind(' '));
    }
    while (!start.empty() && start.back() == ' ') {
        start.pop_back();
    }
    const size_t characters = static_cast<size_t>(std::count_if(
        value.begin(), value.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return fmt::format("{}{} ({} characters)", start, cut ? " ..." : "", characters);
}

// Said in the log and, since the log is not what an operator watches, in the GUI's notifications too:
// a station would otherwise run on a port or a delay nobody chose without anything on screen saying so.
void reportCorrection(const LoadReports& reports, Param* param, const char* page, const char* name,
                      const std::string& written, const std::string& inForce) {
    // A secret's text never goes to the log or the screen.
    const bool secret = ParamKind::valueTypeOf(param->kind) == ParamKind::ValueType::Text &&
                        static_cast<TextParam*>(param)->displayMode != StringDisplay::Plain;
    const std::string text =
        secret ? fmt::format("Settings file: {} in [{}] cannot be used as written; kept as it was", name, page)
               : fmt::format("Settings file: {}={} in [{}] is not a value it can take; {} is used", name,
                             shownValue(written), page, inForce.empty() ? std::string("nothing") : shownValue(inForce));
    if (reports.logger != nullptr) {
        reports.logger->log(1, SonmarixLogger::kWarning, "{}", text);
    }
    if (reports.notices != nullptr) {
        // The file's text is no format: it goes as a finished text.
        postNotificationText(*reports.notices, kNotificationKindWarning, kNotifyIdNone, text.c_str());
    }
}

}  // namespace

std::string serializeIni(ParameterModel& model, int rootId, bool skipPreset) {
    return formatIniText(serializeIniMap(model, rootId, skipPreset));
}

IniMap serializeIniMap(ParameterModel& model, int rootId, bool skipPreset) {
    int first = 0;
    int last = 0;
    model.childRange(rootId, &first, &last);
    IniMap map;
    for (int position = first; position < last; ++position) {
        Param* param = model.params[static_cast<size_t>(position)];
        if (param == nullptr || !param->isPersistent() || (skipPreset && param->isPresetParam())) {
            continue;
        }
        const std::string page = textOrEmpty(param->pageName());
        const std::string firstName = textOrEmpty(param->displayName(0));
        const int count = param->valueCount();
        for (int i = 0; i < count; ++i) {
            const char* valueText = param->valueText(i);
            if (valueText == nullptr) {
                continue;
            }
            // The value text lives in the shared buffer: copy it before asking for anything else.
            std::string value(valueText);
            if (i == 0) {
                if (holdsFreeText(param)) {
                    escapeBackslashes(value);
                }
                map[page][firstName] = escapeLineBreaks(value);
                continue;
            }
            const std::string name = cutName(param->displayName(i));
            if (name == cutName(param->displayName(i - 1))) {
                continue;
            }
            std::string& line = map[page][firstName];
            line += '\n';
            line += name;
            line += '=';
            line += escapeLineBreaks(value);
        }
    }
    return map;
}

namespace {

// The settings file's text for the whole tree and extra; with the model lock held.
std::string lockedSettingsText(ParameterModel& model, const ExtraValues& extra) {
    IniMap map = serializeIniMap(model, ID_SAVE_TOTALINI, false);
    if (extra) {
        extra(map);
    }
    return formatIniText(map);
}

}  // namespace

std::string settingsText(ParameterModel& model, ModelSync& sync, SonmarixLogger::Logger* logger,
                         const ExtraValues& extra) {
    const auto lock = lockModel(sync, logger, "save");
    return lockedSettingsText(model, extra);
}

int saveSettings(ParameterModel& model, ModelSync& sync, const char* file, SonmarixLogger::Logger* logger,
                 const ExtraValues& extra) {
    const auto lock = lockModel(sync, logger, "save");
    return writeSettingsFile(file, lockedSettingsText(model, extra), logger) ? 0 : -1;
}

void applyIni(ParameterModel& model, const IniMap& map, int rootId, const LoadReports& reports) {
    int first = 0;
    int last = 0;
    model.childRange(rootId, &first, &last);
    const auto version = static_cast<float>(leadingNumber(lookupIniText(map, kVersionSection, kVersionKey, "")));
    const bool unescape = version == 0.0f || version >= kFirstEscapingVersion;
    for (int position = first; position < last; ++position) {
        Param* param = model.params[static_cast<size_t>(position)];
        if (param == nullptr || !param->isPersistent()) {
            continue;
        }
        const int count = param->valueCount();
        for (int i = 0; i < count; ++i) {
            const char* currentText = param->valueText(i);
            const NameRecord* page = param->pageRecord();
            const NameRecord* name = param->nameRecord(i);
            if (currentText == nullptr || page == nullptr || name == nullptr) {
                continue;
            }
            const std::string current(currentText);
            const std::string* saved = findIniValue(map, page->displayText(), name->displayText());
            if (saved == nullptr) {
                param->setFromText(i, current.c_str());
                continue;
            }
            std::string text = *saved;
            if (isTextKind(param) && text.empty() && i == 0) {
                clearTextValue(param);
                continue;
            }
            if (holdsFreeText(param) && unescape) {
                unescapeBackslashes(text);
            }
            param->setFromText(i, text.c_str());
            const char* inForce = param->valueText(i);
            const std::string held(inForce != nullptr ? inForce : "");
            if (!text.empty() && valueWasCorrected(param, text, held)) {
                reportCorrection(reports, param, page->displayText(), name->displayText(), text, held);
            }
        }
    }
}

bool loadSettings(ParameterModel& model, ModelSync& sync, const char* file, const LoadReports& reports,
                  const ExtraValues& extra) {
    const auto lock = lockModel(sync, reports.logger, "load");
    sync.loading.store(true);
    for (int step = 0; step < kBusyWaitSteps && sync.busy.load(); ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    IniMap map;
    std::string previousRead;
    const bool read = readIniFile(file, map, reports.logger, &previousRead);
    if (!previousRead.empty() && reports.notices != nullptr) {
        // The settings are those of the version before the last save: the operator must hear of it.
        postNotificationText(*reports.notices, kNotificationKindWarning, kNotifyIdNone, previousRead.c_str());
    }
    if (read) {
        applyIni(model, map, ID_SAVE_TOTALINI, reports);
        if (extra) {
            extra(map);
        }
    }
    sync.loading.store(false);
    return read;
}
