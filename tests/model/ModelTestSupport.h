/*
 * Supplies small parameter models and file helpers for the model tests. TreeFixture creates
 * parameters of several kinds and registers them in call order, tying them to one root and one
 * model. MultiValueParam stores its values as plain texts, so tests can follow what is written to
 * and read from a parameter with several keys. The two file functions write a file's content and
 * read its permission bits.
 */
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "params/ApplicationRoot.h"
#include "params/IdName.h"
#include "params/Labels.h"
#include "params/PBool.h"
#include "params/ParameterModel.h"
#include "params/ParamTestSupport.h"
#include "params/ValueParam.h"

namespace modeltest {

// A text kind (kind 16) with a page and a name, holding its texts in buffers of its own.
using PagedTextParam = BasicTestTextParam<1024>;

// A parameter with several values, each under a display name of its own (equal neighbouring names stand
// for one key).
class MultiValueParam : public Param {
public:
    MultiValueParam(ApplicationRoot* owner, char* clientText, int id, const char* page,
                    std::vector<std::string> names, std::vector<std::string> values)
        : Param(owner, clientText, id, ParamKind::kPeq, nullptr), names(std::move(names)), values(std::move(values)) {
        pageRecordValue.set(page);
        // The constructor's argument of the same name has been moved from by now, so the loop must
        // read the member through this->.
        for (const std::string& name : this->names) {
            NameRecord record;
            record.set(name.c_str());
            nameRecords.push_back(record);
        }
    }

    bool isPersistent() const override { return true; }
    const char* pageName() override { return pageRecordValue.displayText(); }
    const NameRecord* pageRecord() override { return &pageRecordValue; }
    // The index is not checked, here as in displayName and valueText; it has to be below
    // valueCount().
    const NameRecord* nameRecord(int index) override { return &nameRecords[static_cast<size_t>(index)]; }
    // The count comes from the values, so there must be at least as many names.
    int valueCount() const override { return static_cast<int>(values.size()); }
    const char* displayName(int index) override { return names[static_cast<size_t>(index)].c_str(); }
    const char* valueText(int index) override { return values[static_cast<size_t>(index)].c_str(); }
    bool setFromText(int index, const char* text) override {
        // A null or empty text is refused and the old value stays; anything else is stored as it
        // is, without parsing.
        if (text == nullptr || text[0] == '\0') {
            return false;
        }
        values[static_cast<size_t>(index)] = text;
        return true;
    }

    NameRecord pageRecordValue;
    std::vector<NameRecord> nameRecords;
    std::vector<std::string> names;
    std::vector<std::string> values;
};

// A model whose parameters are registered one after the other, as the tree builder does.
struct TreeFixture {
    // Both members are already initialised when this body runs. The link is set before a parameter
    // can be added, since parameters are constructed with a pointer to this root.
    TreeFixture() { root.model = model.get(); }

    NameRecord record(const char* text) {
        NameRecord r;
        r.set(text);
        return r;
    }

    template <typename P>
    P* add(P* param) {
        // The position is the number of parameters so far: the first gets 0 and leaves paramCount
        // at 1, the second gets 1 and leaves it at 2. Parameters should be added through here so
        // that the count stays in step with the list.
        const int position = static_cast<int>(model->params.size());
        model->addParam(param->id, param, position);
        model->paramCount = position + 1;
        return param;
    }

    PBool* addBool(int id, bool initial, const char* page, const char* name) {
        const NameRecord p = record(page);
        const NameRecord n = record(name);
        return add(new PBool(&root, model->clientText, id, initial, PBool::BOOL_CHECK, nullptr, &p, &n, nullptr));
    }

    TestIntParam* addInt(int id, int initial, const char* page, const char* name) {
        const NameRecord p = record(page);
        const NameRecord n = record(name);
        return add(new TestIntParam(&root, model->clientText, id, ParamKind::kDec, initial, nullptr, nullptr, &p, &n));
    }

    PagedTextParam* addText(int id, const char* initial, const char* page, const char* name) {
        const NameRecord p = record(page);
        const NameRecord n = record(name);
        return add(new PagedTextParam(&root, model->clientText, id, initial, &p, &n));
    }

    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
};

inline void writeText(const std::string& path, const std::string& text) {
    // Binary mode writes the bytes unchanged and replaces an existing file's content. If the file
    // cannot be opened, nothing is written and the caller is not told.
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out != nullptr) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
}

// The permission bits of a file, or -1 when it does not exist.
inline int fileMode(const std::string& path) {
    struct stat st {};
    // Any failure of stat gives -1, and a symbolic link is followed to its target.
    if (::stat(path.c_str(), &st) != 0) {
        return -1;
    }
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace modeltest
