#pragma once

#include <string>

#include "params/ApplicationRoot.h"
#include "params/Param.h"

// Something a browser view can press.
class ParamAction {
public:
    virtual ~ParamAction() = default;
    virtual void press(int client) = 0;
};

// The button facet: what a press calls.
class ParamButton : public ParamAction {
public:
    ParamButton(ApplicationRoot* target, ApplicationRoot::ButtonCallback callback, std::string actionName);

    // Calls the callback on the target with the client; nothing when there is no callback.
    void press(int client) override;

    ApplicationRoot* target;
    ApplicationRoot::ButtonCallback callback;
    // The first label variant up to its first "|".
    std::string actionName;
};

// A push button: no value, never saved. A press runs the callback on the pressing thread, but only while
// the button is enabled and editable for the pressing client.
class PButton : public Param, public ParamButton {
public:
    PButton(ApplicationRoot* owner, char* clientText, int id, ApplicationRoot::ButtonCallback callback,
            const LabelList* labels);
    ~PButton() override = default;

    void press(int client) override;

    void updateClientFlags(int threshold, int level, int mask, const int activeBits[ClientSlot::kCount],
                           const int editBits[ClientSlot::kCount]) override;
    // editable, and for a client of 0 or more also that client's flag.
    bool isEditable(int client) const override;
    // A change marks only the summary entry.
    Param* setEditable(bool b) override;
    void markEditableChanged(int client) override;
    bool takeEditableChanged(int client) override;

    bool editable = true;
    bool editableFor[ClientSlot::kCount];
    bool editableChanged[ClientSlot::kCount] = {};
};
