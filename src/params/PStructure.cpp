#include "params/PStructure.h"

#include <cstdio>

#include "params/ParameterModel.h"

// --- PSubLevel ---

PSubLevel::PSubLevel(ApplicationRoot* owner, char* clientText, int id, int level, const LabelList* labels)
    : Param(owner, clientText, id, ParamKind::kSubLevel, labels), level(level) {}

bool PSubLevel::isDefault() const { return true; }

int PSubLevel::treeLevel() const { return level; }

// --- PHr ---

namespace {

// One label variant holding text. The temporary lives until the base constructor has copied it.
const LabelList* singleLabel(LabelList&& scratch, const char* text) {
    scratch.reset(text != nullptr ? text : "");
    return &scratch;
}

}  // namespace

PHr::PHr(ApplicationRoot* owner, char* clientText, int id, const char* title, bool collapsible, int columns,
         int extraA, int extraB)
    : Param(owner, clientText, id, ParamKind::kHeading, singleLabel(LabelList(), title)),
      collapsible(collapsible),
      columns(columns),
      extraA(extraA),
      extraB(extraB) {}

const char* PHr::labelText(int client, int variant) {
    if (variant < 0 || variant >= labels.count) {
        return nullptr;
    }
    char* out = clientArea(client);
    std::snprintf(out, kLabelOutputSize, "%s|", labels.text[variant]);
    return out;
}

bool PHr::isDefault() const { return true; }

// --- PBr ---

PBr::PBr(ApplicationRoot* owner, char* clientText, bool plainNewLine, bool newColumns, int columns)
    : Param(owner, clientText, ID_NONE, ParamKind::kBreak, singleLabel(LabelList(), "")),
      plainNewLine(plainNewLine),
      newColumns(newColumns),
      columns(columns) {}

const char* PBr::labelText(int client, int variant) {
    if (variant < 0 || variant >= labels.count) {
        return nullptr;
    }
    char* out = clientArea(client);
    out[0] = '\0';
    return out;
}

// --- PAlias ---

PAlias::PAlias(ApplicationRoot* owner, char* clientText, int id)
    : Param(owner, clientText, id, ParamKind::kAlias, nullptr) {}

Param* PAlias::target() const {
    ParameterModel* model = readyModel();
    return model != nullptr ? model->getParam(id) : nullptr;
}
