#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "params/IdName.h"
#include "params/Labels.h"

class ApplicationRoot;
class ParameterModel;

// Per-client state lives in arrays of 31 flags, one per client slot. Slot 30 is the summary entry
// (changed for some client); -1 stands for every client.
namespace ClientSlot {
inline constexpr int kCount = 31;
inline constexpr int kSummary = 30;
inline constexpr int kAll = -1;

// A view index beyond the last slot shares the summary slot.
inline int bound(int client) { return client > kSummary ? kSummary : client; }

// The marking rule every per-client change array follows: -1 marks all 31 entries; otherwise slots 0 to 2
// (and any other negative value) mark 0, 1 and 2 together, slots 3 to 29 mark themselves and their pair
// partner ((3, 4), (5, 6), ..., (29, 30)), slot 30 marks nothing of its own; and every one of these marks
// the summary entry 30.
void mark(bool (&flags)[kCount], int client);
}  // namespace ClientSlot

// The model's per-client text storage: 31 areas of 16,386 bytes, area c at c x 16,386. Label texts are
// built at the start of a client's area; the value text buffer shared by all parameters lies in the
// second half of client 0's area.
inline constexpr int kClientTextSize = 16386;
inline constexpr int kClientTextTotal = ClientSlot::kCount * kClientTextSize;
inline constexpr int kLabelOutputSize = 8192;  // 8,191 characters and the terminator
inline constexpr int kValueTextOffset = 8193;
inline constexpr int kValueTextSize = kClientTextSize - kValueTextOffset;

// One integer per parameter that is both its class tag and the browser's widget type (2 to 54). Code that
// holds a Param* picks the class from it and converts statically.
namespace ParamKind {
inline constexpr int kBool = 2;           // PBool
inline constexpr int kFloat = 3;          // PFloat (the family takes 3 to 7)
inline constexpr int kFloatDb = 4;        // PFloatDb
inline constexpr int kTilt = 7;           // PTilt
inline constexpr int kInt = 8;            // PInt (the family takes 8, 9, 10 and 54)
inline constexpr int kDec = 10;           // PDec
inline constexpr int kEnum = 11;          // PEnum (takes 11 to 13 and 49)
inline constexpr int kSubLevel = 14;      // PSubLevel
inline constexpr int kText = 16;          // PString
inline constexpr int kPeq = 17;           // PPeq
inline constexpr int kWave = 21;          // PWave (takes 21, 23 and 52)
inline constexpr int kMpx = 23;           // PMpx
inline constexpr int kButton = 30;        // PButton
inline constexpr int kHeading = 40;       // PHr
inline constexpr int kBreak = 41;         // PBr
inline constexpr int kAlias = 43;         // stands for the parameter its id names; never indexed
inline constexpr int kDisplayText = 46;   // PDisplayText
inline constexpr int kErrorList = 50;     // PArduneKoekError
inline constexpr int kReceiver = 51;      // PQelvReceiver
inline constexpr int kListManager = 54;   // PListManager

// The value type behind a kind: which ValueParam<T> a Param* of that kind may be converted to.
enum class ValueType { None, Bool, Int, Float, Int64, Text, Peq };
ValueType valueTypeOf(int kind);
}  // namespace ParamKind

// How the current value came about.
namespace ChangeState {
inline constexpr int kDefault = 0;         // reverted to the default; the user value became the default
inline constexpr int kShowingDefault = 1;  // showing the default; the user value is kept
inline constexpr int kUser = 2;            // the user value (also after loading the settings file)
inline constexpr int kPresetLoaded = 3;    // the preset value was loaded into the user value
inline constexpr int kPreset = 4;          // the preset value, or nothing to do (preset equals default)
inline constexpr int kChanged = 5;         // changed since
}  // namespace ChangeState

// Another object that follows a parameter's changes: the parameter sets the matching byte whenever it
// marks that kind of change for itself. The records are not owned by the parameter.
struct DependentRecord {
    bool valueChanged = false;
    bool enableChanged = false;
    bool editableChanged = false;
    bool stateChanged = false;
    bool optionsChanged = false;
};

// The polymorphic base of every setting, heading, layout item and display. A Param has no lock: its
// callers serialise every use (the web server's mutex, the model's mutex), since the client text areas
// and the value text buffer are shared scratch space.
//
// The fields are public because the web interface, the model and the settings code read them directly
// after choosing the class from `kind`.
class Param {
public:
    // labels is copied (count, then each variant cut to 99 characters); null stands for no labels.
    // clientText is the model's per-client text storage (kClientTextTotal bytes) and must not be null.
    Param(ApplicationRoot* owner, char* clientText, int id, int kind, const LabelList* labels);
    virtual ~Param();

    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    // --- change marking (non-virtual) ---

    // Marks the value changed for the client (marking rule), sets every dependent's value byte, moves
    // changeState to 5 and sets the owner's changed byte.
    void markValueChanged(int client);
    // A change of shown marks every client of the model dirty, once the model is ready.
    void setShown(bool b);
    // A change of active marks every client's state, every dependent's state byte and the owner.
    void setActive(bool b);
    void setActiveUnlocked(bool b);
    // Used on the parameter a linked id names: shown and active, each unless locked to the enable state.
    void setShownAndActive(bool b);
    // A change of enabled marks every client's enable entry, every dependent's enable byte and the owner;
    // then, changed or not, the locked states follow the enable state.
    void setEnabled(bool b);

    // --- what the web interface asks per client ---

    // Takes (reads and clears) the enable, state, editable and value change flags of one client slot;
    // true when any was set. A negative client takes nothing.
    bool takeClientChanged(int client);
    bool isShownForClient(int client) const;
    bool isActiveForClient(int client) const;

    // Set the value from the browser: setValue, and when that changed the value, show and activate the
    // parameter that linkedId names. False (and nothing done) when the kind holds another value type.
    bool setFloatFromGui(float value);
    bool setBoolFromGui(bool value);
    bool setStringFromGui(const char* value);
    // The enumeration kinds take the id of the chosen option the same way.
    bool setStringFromGui(int32_t optionId);
    bool setInt64FromGui(long long value);

    // --- virtual operations; the base answers false, 0, "" or null and its setters change nothing ---

    virtual void updateClientFlags(int threshold, int level, int mask, const int activeBits[ClientSlot::kCount],
                                   const int editBits[ClientSlot::kCount]);
    virtual bool applyAutoRevert();
    // Label variant `variant` for the client, in that client's text area; null for a variant beyond the
    // label count.
    virtual const char* labelText(int client, int variant);
    virtual void updateLayout();
    virtual bool takeValueChanged(int client);
    virtual bool refreshForClient(int client, int arg);
    virtual bool isRevertable() const;
    virtual Param* setRevertable(bool b);
    virtual void revertTo(int changeState);
    virtual void toggleDefault();
    virtual bool isIncluded(bool widened) const;
    virtual Param* setIncluded(bool b);
    virtual Param* setIncludedWhenWidened(bool b);
    virtual bool isEditable(int client) const;
    virtual Param* setEditable(bool b);
    virtual void markEditableChanged(int client);
    virtual bool takeEditableChanged(int client);
    virtual const char* pageName();
    virtual const NameRecord* pageRecord();
    virtual const NameRecord* nameRecord(int index);
    virtual int valueCount() const;
    virtual const char* displayName(int index);
    virtual bool isPersistent() const;
    virtual Param* setPersistent(bool b);
    virtual const char* valueText(int index);
    virtual bool setFromText(int index, const char* text);
    virtual const char* displayText();
    virtual const char* altKey();
    virtual int shownValueCount() const;
    virtual const char* key();
    virtual bool isPresetParam() const;
    virtual Param* setPresetParam(bool b);
    virtual float normalized(int index) const;
    virtual bool setFromNormalized(int index, float x);
    virtual bool isDefault() const;

    // The nesting level of an item that opens a group of the tree (kind 14); -1 for every other item.
    // The model's child range reads it, so the sub-level class must answer it.
    virtual int treeLevel() const;

    // --- fields ---

    ApplicationRoot* owner;
    int id;
    int kind;
    bool shown = true;
    bool shownInLayout = true;  // set with shown at construction; nothing else touches it
    bool shownFor[ClientSlot::kCount];
    bool activeFor[ClientSlot::kCount];
    bool enabled = true;
    LabelList baseLabels;
    LabelList labels;
    char* clientText;
    int changeState = ChangeState::kDefault;
    bool valueChanged[ClientSlot::kCount] = {};
    bool enabledChanged[ClientSlot::kCount] = {};
    bool stateChanged[ClientSlot::kCount] = {};
    int width = 100;
    int secondWidth = 50;
    int pixelWidth = 0;   // read by the classic page layout of headings; 0 here
    int pixelHeight = 0;
    bool hiddenWhileDefault = false;
    bool hideOverride = false;
    bool listed = true;
    bool active = true;
    bool activeLocked = false;
    bool shownLocked = false;
    bool restricted = false;
    int restrictedClient = -1;
    std::vector<DependentRecord*> dependents;

protected:
    // The start of a client's text area; a negative client writes into area 0.
    char* clientArea(int client) const;
    void markOwnerChanged();
    void markDependents(bool DependentRecord::*flag);
    // The model, or null while it is not ready.
    ParameterModel* readyModel() const;

    // Label variant `variant` used as a printf format with args, written to the client's text area (at
    // most 8,191 characters). signature gives the class of each argument (see scanLabelFormat); a label
    // whose conversions do not match it is copied as plain text instead. Null beyond the label count.
    template <typename... Args>
    const char* formatLabel(int client, int variant, const char* signature, Args... args) {
        if (variant < 0 || variant >= labels.count) {
            return nullptr;
        }
        char* out = clientArea(client);
        const char* format = labels.text[variant];
        if constexpr (sizeof...(Args) == 0) {
            copyBounded(out, kLabelOutputSize, format, kLabelOutputSize - 1);
        } else {
            if (labelFormatMatches(format, signature)) {
                std::snprintf(out, kLabelOutputSize, format, args...);
            } else {
                copyBounded(out, kLabelOutputSize, format, kLabelOutputSize - 1);
            }
        }
        return out;
    }

    // The editable-change marking shared by the value parameters and the button: the marking rule on
    // the given array, every dependent's editable byte and the owner.
    void markEditableFlags(bool (&editableChanged)[ClientSlot::kCount], int client);
    // The per-client editable pass of updateClientFlags.
    void updateEditableFor(bool editable, bool (&editableFor)[ClientSlot::kCount], int mask,
                           const int editBits[ClientSlot::kCount]);
    // Reads and clears one per-client flag; false for a negative client.
    static bool takeFlag(bool (&flags)[ClientSlot::kCount], int client);
};
