/*
 * Implements push buttons and the test that decides whether a press counts. PButton::press filters
 * by the enabled and editable state, then hands over to ParamButton::press, which calls the member
 * function on the target. Edit rights have two layers, one flag for the button and one per client
 * slot, and isEditable combines them.
 */
#include "params/PButton.h"

#include <cstring>
#include <utility>

namespace {

// The button's name is its first label variant cut before the first "|"; without any label it has none.
std::string actionNameOf(const LabelList* labels) {
    if (labels == nullptr || labels->count < 1) {
        return std::string();
    }
    const char* text = labels->text[0];
    // Bounds the search to the text before the terminator: "Reset|now" gives "Reset", a label
    // without a bar gives its whole text.
    const size_t length = strnlen(text, LabelList::kTextSize);
    const void* bar = std::memchr(text, '|', length);
    return std::string(text, bar != nullptr ? static_cast<const char*>(bar) - text : length);
}

}  // namespace

ParamButton::ParamButton(ApplicationRoot* target, ApplicationRoot::ButtonCallback callback,
                         std::string actionName)
    : target(target), callback(callback), actionName(std::move(actionName)) {}

void ParamButton::press(int client) {
    if (callback != nullptr && target != nullptr) {
        (target->*callback)(client);
    }
}

PButton::PButton(ApplicationRoot* owner, char* clientText, int id, ApplicationRoot::ButtonCallback callback,
                 const LabelList* labels)
    : Param(owner, clientText, id, ParamKind::kButton, labels),
      ParamButton(owner, callback, actionNameOf(labels)) {
    // editableFor has no initializer in the class, so its entries are indeterminate until this
    // loop sets them.
    for (bool& e : editableFor) {
        e = true;
    }
}

void PButton::press(int client) {
    if (!enabled || !isEditable(client) || callback == nullptr) {
        return;
    }
    ParamButton::press(client);
}

void PButton::updateClientFlags(int threshold, int level, int mask, const int activeBits[ClientSlot::kCount],
                                const int editBits[ClientSlot::kCount]) {
    Param::updateClientFlags(threshold, level, mask, activeBits, editBits);
    updateEditableFor(editable, editableFor, mask, editBits);
}

bool PButton::isEditable(int client) const {
    if (!editable) {
        return false;
    }
    // For a negative client no slot is consulted and the button-wide flag alone decides.
    return client < 0 || editableFor[ClientSlot::bound(client)];
}

Param* PButton::setEditable(bool b) {
    // Setting the same value again marks no change. The per-client flags stay as they are.
    if (b != editable) {
        editable = b;
        markEditableChanged(ClientSlot::kSummary);
    }
    return this;
}

void PButton::markEditableChanged(int client) { markEditableFlags(editableChanged, client); }

bool PButton::takeEditableChanged(int client) { return takeFlag(editableChanged, client); }
