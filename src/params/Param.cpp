#include "params/Param.h"

#include <cstring>

#include "params/ApplicationRoot.h"
#include "params/ParameterModel.h"
#include "params/ValueParam.h"

namespace ClientSlot {

void mark(bool (&flags)[kCount], int client) {
    if (client == kAll) {
        for (bool& f : flags) {
            f = true;
        }
        return;
    }
    client = bound(client);
    if (client < 3) {
        flags[0] = true;
        flags[1] = true;
        flags[2] = true;
    } else if (client < kSummary) {
        flags[client] = true;
        flags[(client % 2) != 0 ? client + 1 : client - 1] = true;
    }
    flags[kSummary] = true;
}

}  // namespace ClientSlot

namespace ParamKind {

ValueType valueTypeOf(int kind) {
    switch (kind) {
        case 2:
            return ValueType::Bool;
        case 3: case 4: case 5: case 6: case 7: case 21: case 23: case 52:
            return ValueType::Float;
        case 8: case 9: case 10: case 54:
            return ValueType::Int64;
        case 11: case 12: case 13: case 49:
            return ValueType::Int;
        case 16: case 46:
            return ValueType::Text;
        case 17:
            return ValueType::Peq;
        default:
            return ValueType::None;
    }
}

}  // namespace ParamKind

Param::Param(ApplicationRoot* owner, char* clientText, int id, int kind, const LabelList* labels)
    : owner(owner), id(id), kind(kind), clientText(clientText) {
    for (int i = 0; i < ClientSlot::kCount; ++i) {
        shownFor[i] = true;
        activeFor[i] = true;
    }
    if (labels != nullptr) {
        int count = labels->count;
        count = count < 0 ? 0 : (count > LabelList::kVariants ? LabelList::kVariants : count);
        baseLabels.count = count;
        for (int k = 0; k < LabelList::kVariants; ++k) {
            copyBounded(baseLabels.text[k], LabelList::kTextSize, labels->text[k], 99);
        }
    }
    this->labels = baseLabels;
}

Param::~Param() = default;

// --- helpers ---

char* Param::clientArea(int client) const {
    const int slot = client < 0 ? 0 : ClientSlot::bound(client);
    return clientText + static_cast<size_t>(slot) * kClientTextSize;
}

void Param::markOwnerChanged() {
    if (owner != nullptr) {
        owner->changed = true;
    }
}

void Param::markDependents(bool DependentRecord::*flag) {
    for (DependentRecord* d : dependents) {
        if (d != nullptr) {
            d->*flag = true;
        }
    }
}

ParameterModel* Param::readyModel() const {
    if (owner == nullptr || !owner->modelReady) {
        return nullptr;
    }
    return owner->model;
}

void Param::markEditableFlags(bool (&editableChanged)[ClientSlot::kCount], int client) {
    ClientSlot::mark(editableChanged, client);
    markDependents(&DependentRecord::editableChanged);
    markOwnerChanged();
}

void Param::updateEditableFor(bool editable, bool (&editableFor)[ClientSlot::kCount], int mask,
                              const int editBits[ClientSlot::kCount]) {
    if (editBits == nullptr) {
        return;
    }
    for (int j = 0; j < ClientSlot::kCount; ++j) {
        const bool e = (editBits[j] & mask) != 0;
        if (e != editableFor[j]) {
            editableFor[j] = e;
            if (editable) {
                markEditableChanged(j);
            }
        }
    }
}

bool Param::takeFlag(bool (&flags)[ClientSlot::kCount], int client) {
    if (client < 0) {
        return false;
    }
    const int slot = ClientSlot::bound(client);
    const bool was = flags[slot];
    flags[slot] = false;
    return was;
}

// --- change marking ---

void Param::markValueChanged(int client) {
    ClientSlot::mark(valueChanged, client);
    markDependents(&DependentRecord::valueChanged);
    changeState = ChangeState::kChanged;
    markOwnerChanged();
}

void Param::setShown(bool b) {
    if (shown == b) {
        return;
    }
    shown = b;
    if (ParameterModel* model = readyModel()) {
        model->markClientsDirty(ClientSlot::kAll);
    }
}

void Param::setActive(bool b) {
    if (active == b) {
        return;
    }
    active = b;
    ClientSlot::mark(stateChanged, ClientSlot::kAll);
    markDependents(&DependentRecord::stateChanged);
    markOwnerChanged();
}

void Param::setActiveUnlocked(bool b) {
    if (!activeLocked) {
        setActive(b);
    }
}

void Param::setShownAndActive(bool b) {
    if (!shownLocked) {
        setShown(b);
    }
    if (!activeLocked) {
        setActive(b);
    }
}

void Param::setEnabled(bool b) {
    if (b != enabled) {
        enabled = b;
        ClientSlot::mark(enabledChanged, ClientSlot::kAll);
        markDependents(&DependentRecord::enableChanged);
        markOwnerChanged();
    }
    if (activeLocked) {
        setActive(enabled);
    }
    if (shownLocked) {
        setShown(enabled);
    }
}

// --- per-client questions of the web interface ---

bool Param::takeClientChanged(int client) {
    const bool enable = takeFlag(enabledChanged, client);
    const bool state = takeFlag(stateChanged, client);
    const bool editable = takeEditableChanged(client);
    const bool value = takeValueChanged(client);
    return enable || state || editable || value;
}

bool Param::isShownForClient(int client) const {
    if (!shown || (client >= 0 && !shownFor[ClientSlot::bound(client)])) {
        return false;
    }
    if (!hiddenWhileDefault || hideOverride) {
        return true;
    }
    return enabled && !isDefault();
}

bool Param::isActiveForClient(int client) const {
    return active && (client < 0 || activeFor[ClientSlot::bound(client)]);
}

namespace {

template <typename T>
bool setFromGui(Param* param, T value) {
    auto* p = static_cast<ValueParam<T>*>(param);
    if (!p->setValue(value)) {
        return false;
    }
    p->applyLinkedId();
    return true;
}

}  // namespace

bool Param::setFloatFromGui(float value) {
    if (ParamKind::valueTypeOf(kind) != ParamKind::ValueType::Float) {
        return false;
    }
    return setFromGui<float>(this, value);
}

bool Param::setBoolFromGui(bool value) {
    if (ParamKind::valueTypeOf(kind) != ParamKind::ValueType::Bool) {
        return false;
    }
    return setFromGui<bool>(this, value);
}

bool Param::setStringFromGui(const char* value) {
    if (ParamKind::valueTypeOf(kind) != ParamKind::ValueType::Text || value == nullptr) {
        return false;
    }
    // The text kinds copy the text into their own storage and never write through the pointer.
    return setFromGui<char*>(this, const_cast<char*>(value));
}

bool Param::setStringFromGui(int32_t optionId) {
    if (ParamKind::valueTypeOf(kind) != ParamKind::ValueType::Int) {
        return false;
    }
    return setFromGui<int>(this, optionId);
}

bool Param::setInt64FromGui(long long value) {
    if (ParamKind::valueTypeOf(kind) != ParamKind::ValueType::Int64) {
        return false;
    }
    return setFromGui<long long>(this, value);
}

// --- virtual operations: the neutral answers of an item without a value ---

void Param::updateClientFlags(int threshold, int level, int mask, const int activeBits[ClientSlot::kCount],
                              const int[ClientSlot::kCount]) {
    if (activeBits == nullptr) {
        return;
    }
    for (int i = 0; i < ClientSlot::kCount; ++i) {
        const bool a = (activeBits[i] & mask) != 0 && (!restricted || i == restrictedClient);
        if (a != activeFor[i]) {
            activeFor[i] = a;
            if (active) {
                ClientSlot::mark(stateChanged, i);
                markDependents(&DependentRecord::stateChanged);
                markOwnerChanged();
            }
        }
        const bool s = a && level >= threshold;
        if (s != shownFor[i]) {
            shownFor[i] = s;
            if (shown) {
                if (ParameterModel* model = readyModel()) {
                    model->markClientsDirty(i);
                }
            }
        }
    }
}

bool Param::applyAutoRevert() { return false; }

const char* Param::labelText(int client, int variant) {
    if (variant < 0 || variant >= labels.count) {
        return nullptr;
    }
    char* out = clientArea(client);
    copyBounded(out, LabelList::kTextSize, labels.text[variant], LabelList::kMaxChars);
    return out;
}

void Param::updateLayout() {}
bool Param::takeValueChanged(int client) { return takeFlag(valueChanged, client); }
bool Param::refreshForClient(int, int) { return false; }
bool Param::isRevertable() const { return false; }
Param* Param::setRevertable(bool) { return this; }
void Param::revertTo(int) {}
void Param::toggleDefault() {}
bool Param::isIncluded(bool) const { return false; }
Param* Param::setIncluded(bool) { return this; }
Param* Param::setIncludedWhenWidened(bool) { return this; }
bool Param::isEditable(int) const { return false; }
Param* Param::setEditable(bool) { return this; }
void Param::markEditableChanged(int) {}
bool Param::takeEditableChanged(int) { return false; }
const char* Param::pageName() { return ""; }
const NameRecord* Param::pageRecord() { return nullptr; }
const NameRecord* Param::nameRecord(int) { return nullptr; }
int Param::valueCount() const { return 0; }
const char* Param::displayName(int) { return ""; }
bool Param::isPersistent() const { return false; }
Param* Param::setPersistent(bool) { return this; }
const char* Param::valueText(int) { return ""; }
bool Param::setFromText(int, const char*) { return false; }
const char* Param::displayText() { return ""; }
const char* Param::altKey() { return ""; }
int Param::shownValueCount() const { return 0; }
const char* Param::key() { return ""; }
bool Param::isPresetParam() const { return false; }
Param* Param::setPresetParam(bool) { return this; }
float Param::normalized(int) const { return 0.0f; }
bool Param::setFromNormalized(int, float) { return false; }
bool Param::isDefault() const { return false; }
int Param::treeLevel() const { return -1; }
