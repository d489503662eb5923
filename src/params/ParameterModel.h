#pragma once

#include <vector>

#include "params/IdName.h"
#include "params/Labels.h"
#include "params/Param.h"

class PFloat;
class PInt;
class PString;

// The owner of every parameter: the ordered list in registration (tree) order, the id index, the
// per-client dirty bytes and text storage. Built on one thread at start-up and destroyed last; lookups
// run under the callers' serialisation.
//
// The model is large (about 560 KB with its text storage): allocate it on the heap.
class ParameterModel {
public:
    ParameterModel();
    // Deletes every parameter in the list, each once. Virtual: the decoder's model extends this one.
    virtual ~ParameterModel();

    ParameterModel(const ParameterModel&) = delete;
    ParameterModel& operator=(const ParameterModel&) = delete;

    // Appends param (the model takes ownership) and, for an id from 0 to 13,935 on anything but an alias
    // item, points the index at position; a later registration of the same id takes the index entry.
    // Any other id (-1 for breaks, or one outside the id space) is appended without an index entry.
    // A null param is ignored.
    void addParam(int id, Param* param, int position);

    // The parameter registered under id; null for an id outside 0 to 13,935 or not registered.
    Param* getParam(int id) const;
    Param* findParam(int id) const { return getParam(id); }
    // The same lookup, seen as the float slider (kinds 3 to 7: PFloat, PFloatDb, PTilt) or the 64-bit integer
    // kind (8, 9, 10 and 54: PInt, PDec, PListManager). Null when the id is not registered, and also when
    // the parameter is of another kind, so a wrong id never yields a pointer of the wrong class.
    PFloat* getFloatParam(int id) const;
    PInt* getInt64Param(int id) const;
    // The same lookup seen as a string parameter (kind 16); null for any other kind.
    PString* getStringParamById(int id) const;

    // Applies the client slot marking rule to clientDirty.
    void markClientsDirty(int client);

    // The positions [*first, *last) of the parameters below the group that id names: from just after the
    // group up to the next group whose level is not deeper, or to the end of the list. ID_SAVE_TOTALINI gives
    // every parameter, 0 to paramCount. An id that names no registered group gives an empty range.
    void childRange(int id, int* first, int* last) const;

    // Where each id's parameter sits in params; -1 when absent.
    int index[ID_IDCOUNT];
    std::vector<Param*> params;
    // Set by the tree builder after the last registration.
    int paramCount = 0;
    bool clientDirty[ClientSlot::kCount] = {};
    char clientText[kClientTextTotal] = {};
    // Work records the tree builder fills before each parameter it builds.
    LabelList scratchLabels;
    IniKey scratchKey;
};
