/*
 * Gives the parameter tests a root with its model, helpers that turn per-slot flag arrays into
 * comparable sets, and small concrete parameters with simple values. A test builds a ModelFixture
 * first, hands its root and text block to the parameters, acts on them and compares the marked
 * slots. Parameters built on one fixture can write into the same text block, so the fixture must
 * outlive them and a returned text may be overwritten by a later call.
 */
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "params/ApplicationRoot.h"
#include "params/ParamFacets.h"
#include "params/ParameterModel.h"
#include "params/ValueParam.h"

// A root with its model; the model is large, so it lives on the heap.
struct ModelFixture {
    // The body runs after both members are initialised, so model already owns its object here
    // although it is declared after root.
    ModelFixture() { root.model = model.get(); }

    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    char* text() { return model->clientText; }
};

// Taking the array by reference keeps its bound in the type, so an array of another length does
// not compile. A set makes a failed comparison print the slot numbers.
inline std::set<int> setSlots(const bool (&flags)[ClientSlot::kCount]) {
    std::set<int> out;
    for (int i = 0; i < ClientSlot::kCount; ++i) {
        if (flags[i]) {
            out.insert(i);
        }
    }
    return out;
}

inline std::set<int> allSlots() {
    std::set<int> out;
    for (int i = 0; i < ClientSlot::kCount; ++i) {
        out.insert(i);
    }
    return out;
}

inline void clearSlots(bool (&flags)[ClientSlot::kCount]) {
    for (bool& f : flags) {
        f = false;
    }
}

// A minimal numeric kind: texts are the plain number, normalised positions are value / 100.
template <typename T>
class TestNumberParam : public ValueParam<T> {
public:
    TestNumberParam(ApplicationRoot* owner, char* clientText, int id, int kind, T initial,
                    const LabelList* labels = nullptr, const IniKey* key = nullptr,
                    const NameRecord* page = nullptr, const NameRecord* name = nullptr)
        : ValueParam<T>(owner, clientText, id, kind, labels, key, page, name) {
        for (T& v : this->values) {
            // Writing through store leaves every change mark untouched. During construction the
            // virtual call resolves to this class's store, not to one in a class derived from it.
            store(&v, initial);
        }
    }

    const char* valueText(int) override {
        std::snprintf(this->textBuffer, kValueTextSize, "%lld", static_cast<long long>(this->value()));
        return this->textBuffer;
    }
    const char* displayText() override { return valueText(0); }
    float normalized(int) const override { return static_cast<float>(this->value()) / 100.0f; }
    bool kindMatches() const override { return ParamKind::valueTypeOf(this->kind) != ParamKind::ValueType::None; }
    bool equals(T a, T b) const override { return a == b; }
    void store(T* slot, T v) override { *slot = v; }
    T parse(int, const char* text) override { return static_cast<T>(parseLeadingInteger(text)); }
    // The cast drops the fraction: 0.505 becomes 50, not 51.
    T fromNormalized(int, float x) const override { return static_cast<T>(x * 100.0f); }

    // Sets the four values directly, without marking anything.
    void setAll(T current, T def, T preset, T user) {
        this->values[this->kCurrent] = current;
        this->values[this->kDefault] = def;
        this->values[this->kPreset] = preset;
        this->values[this->kUser] = user;
    }
};

using TestIntParam = TestNumberParam<int>;

// A text kind holding its four texts in buffers of its own, as the string kinds do; page and name are
// optional (the settings-file tests need them).
template <int Capacity>
class BasicTestTextParam : public ValueParam<char*> {
public:
    static constexpr int kCapacity = Capacity;

    BasicTestTextParam(ApplicationRoot* owner, char* clientText, int id, const char* initial,
                       const NameRecord* page = nullptr, const NameRecord* name = nullptr)
        : ValueParam<char*>(owner, clientText, id, ParamKind::kText, nullptr, nullptr, page, name) {
        for (int i = 0; i < 4; ++i) {
            // The slot must point at its buffer before store runs, because store copies into the
            // text the slot points to.
            values[i] = buffers[i];
            store(&values[i], const_cast<char*>(initial));
        }
    }

    const char* valueText(int) override { return values[kCurrent]; }
    const char* displayText() override { return values[kCurrent]; }
    float normalized(int) const override { return -1.0f; }
    bool kindMatches() const override { return kind == ParamKind::kText; }
    // Texts that agree in their first kCapacity characters are equal, matching what store can
    // keep.
    bool equals(char* a, char* b) const override { return std::strncmp(a, b, kCapacity) == 0; }
    // strncpy writes no terminator when the text fills the capacity, so the extra byte is set by
    // hand. With capacity 32, a text of 40 characters keeps its first 32.
    void store(char** slot, char* v) override {
        std::strncpy(*slot, v, kCapacity);
        (*slot)[kCapacity] = '\0';
    }
    // Returns the caller's own pointer, so the result is good only as long as that text; store
    // makes the copy.
    char* parse(int, const char* text) override { return const_cast<char*>(text); }
    char* fromNormalized(int, float) const override { return nullptr; }

    std::string text() const { return values[kCurrent]; }

    char buffers[4][kCapacity + 1] = {};
};

using TestTextParam = BasicTestTextParam<32>;

// A group opener for the child-range tests: kind 14 with a level.
class TestSubLevel : public Param {
public:
    TestSubLevel(ApplicationRoot* owner, char* clientText, int id, int level)
        : Param(owner, clientText, id, ParamKind::kSubLevel, nullptr), level(level) {}
    int treeLevel() const override { return level; }
    int level;
};

// Counts its destructions, to check that teardown deletes each parameter exactly once.
class CountedParam : public Param {
public:
    CountedParam(char* clientText, int id, int kind, int* deaths)
        : Param(nullptr, clientText, id, kind, nullptr), deaths(deaths) {}
    // The counter belongs to the test and must outlive the parameter.
    ~CountedParam() override { ++*deaths; }
    int* deaths;
};
