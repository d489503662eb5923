// The parameter setters of the decoder's tree, from text and from a slider position, as the browser and
// the settings file reach them; after every change, a parameter's value text must set it to the same
// value again. Now and then the values go on into the settings and the GUI state, as after a change in
// the browser.
//
// Input: operations until it ends, each a u16 choosing the parameter, an operation byte, a value index
// byte, then the operation's argument (a u16 length and a text, or the bits of a position).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "model/DecoderModelTestSupport.h"

namespace {

[[noreturn]] void fail(const char* what, const Param& p, const std::string& before, const std::string& after) {
    std::fprintf(stderr, "params fuzz: %s (parameter id %d, kind %d): [%s] became [%s]\n", what, p.id, p.kind,
                 before.c_str(), after.c_str());
    __builtin_trap();
}

float floatFromBits(uint32_t bits) {
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Some kinds answer null for a value they show no text for.
std::string valueTextOf(Param& p, int index) {
    const char* text = p.valueText(index);
    return text != nullptr ? text : "";
}

void checkTextRoundTrip(Param& p) {
    for (int i = 0; i < p.valueCount(); ++i) {
        const std::string text = valueTextOf(p, i);
        p.setFromText(i, text.c_str());
        if (text != valueTextOf(p, i)) {
            fail("a value text set a different value", p, text, valueTextOf(p, i));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh tree per input, so that each input gives the same run; the tree is small enough for that.
    modeltest::DecoderFixture f;
    f.settings->logger().addSink(std::make_shared<fuzzing::DiscardingSink>());
    f.settings->logger().enable();
    const auto& params = f.model->params;
    const size_t count = static_cast<size_t>(f.model->paramCount);
    if (count == 0 || count > params.size()) {
        std::fprintf(stderr, "params fuzz: the tree has no parameters\n");
        __builtin_trap();
    }
    fuzzing::FuzzInput in(data, size);
    while (!in.empty()) {
        Param* p = params[in.u16() % count];
        const uint8_t op = in.u8();
        const int values = p->valueCount();
        const int index = values > 0 ? in.u8() % values : 0;
        switch (op % 4) {
            case 0:
            case 1: {
                const std::string text = in.text(in.u16() % 1200);
                p->setFromText(index, text.c_str());
                break;
            }
            case 2:
                // Any float, NaN and infinities included; every other run a position on the slider.
                p->setFromNormalized(index, (op & 8) != 0 ? floatFromBits(in.u32())
                                                          : static_cast<float>(in.u16()) / 65535.0f);
                break;
            default:
                f.commit();
                f.refresh();
                break;
        }
        p->normalized(index);
        p->displayText();
        checkTextRoundTrip(*p);
    }
    f.commit();
    f.refresh();
    f.target->take();
    return 0;
}
