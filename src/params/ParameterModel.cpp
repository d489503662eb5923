#include "params/ParameterModel.h"

#include <unordered_set>

#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"

ParameterModel::ParameterModel() {
    for (int& entry : index) {
        entry = -1;
    }
    scratchLabels.reset();
    scratchKey.reset();
}

ParameterModel::~ParameterModel() {
    // A parameter registered twice is still deleted only once.
    std::unordered_set<Param*> deleted;
    deleted.reserve(params.size());
    const size_t count = params.size();
    for (size_t position = 0; position < count; ++position) {
        Param* param = params[position];
        if (param != nullptr && deleted.insert(param).second) {
            delete param;
        }
        params[position] = nullptr;
    }
    params.clear();
    params.shrink_to_fit();
}

void ParameterModel::addParam(int id, Param* param, int position) {
    if (param == nullptr) {
        return;
    }
    const bool indexed = id != ID_NONE && param->kind != ParamKind::kAlias;
    params.push_back(param);
    if (indexed && id >= 0 && id < ID_IDCOUNT) {
        index[id] = position;
    }
}

Param* ParameterModel::getParam(int id) const {
    if (id < 0 || id >= ID_IDCOUNT) {
        return nullptr;
    }
    const int position = index[id];
    if (position < 0 || static_cast<size_t>(position) >= params.size()) {
        return nullptr;
    }
    return params[static_cast<size_t>(position)];
}

PFloat* ParameterModel::getFloatParam(int id) const {
    Param* param = getParam(id);
    if (param == nullptr || param->kind < ParamKind::kFloat || param->kind > ParamKind::kTilt) {
        return nullptr;
    }
    return static_cast<PFloat*>(param);
}

PInt* ParameterModel::getInt64Param(int id) const {
    Param* param = getParam(id);
    if (param == nullptr || ParamKind::valueTypeOf(param->kind) != ParamKind::ValueType::Int64) {
        return nullptr;
    }
    return static_cast<PInt*>(param);
}

PString* ParameterModel::getStringParamById(int id) const {
    Param* param = getParam(id);
    if (param == nullptr || param->kind != ParamKind::kText) {
        return nullptr;
    }
    return static_cast<PString*>(param);
}

void ParameterModel::markClientsDirty(int client) { ClientSlot::mark(clientDirty, client); }

void ParameterModel::childRange(int id, int* first, int* last) const {
    if (first == nullptr || last == nullptr) {
        return;
    }
    const int size = static_cast<int>(params.size());
    if (id == ID_SAVE_TOTALINI) {
        *first = 0;
        *last = paramCount < 0 ? 0 : (paramCount > size ? size : paramCount);
        return;
    }
    *first = 0;
    *last = 0;
    const Param* node = getParam(id);
    if (node == nullptr || node->kind != ParamKind::kSubLevel) {
        return;
    }
    const int level = node->treeLevel();
    const int start = index[id] + 1;
    int end = size;
    for (int p = start; p < size; ++p) {
        const Param* item = params[static_cast<size_t>(p)];
        if (item != nullptr && item->kind == ParamKind::kSubLevel && item->treeLevel() <= level) {
            end = p;
            break;
        }
    }
    *first = start;
    *last = end;
}
