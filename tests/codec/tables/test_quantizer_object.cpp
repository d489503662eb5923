// The quantizer object: its header values, band words, layout, what construction leaves in the storage,
// and the bounded look-up.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "QuantizerTestSupport.h"
#include "codec/tables/Quantizer.h"

namespace {

using quantizer_test::bitsOf;
using quantizer_test::DirtyQuantizer;
using quantizer_test::hex;

SonmarixInstanceConfig* fakeConfig(std::uintptr_t value) { return reinterpret_cast<SonmarixInstanceConfig*>(value); }

template <typename Sample>
class QuantizerObjectTest : public ::testing::Test {};

using SampleTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(QuantizerObjectTest, SampleTypes);

TEST(QuantizerObject, HeaderBitPatterns) {
    DirtyQuantizer<float> single(fakeConfig(0x1000));
    EXPECT_EQ(bitsOf(single.object->gainFloor), 0x47C35000u) << hex(single.object->gainFloor);
    EXPECT_EQ(bitsOf(single.object->minStep), 0x38000000u) << hex(single.object->minStep);

    DirtyQuantizer<double> twin(fakeConfig(0x1000));
    EXPECT_EQ(bitsOf(twin.object->gainFloor), 0x40F86A0000000000u) << hex(twin.object->gainFloor);
    EXPECT_EQ(bitsOf(twin.object->minStep), 0x3F00000000000000u) << hex(twin.object->minStep);
}

TEST(QuantizerObject, LayoutPutsEveryBandOnItsOwnCacheLine) {
    using Single = Quantizer<float, 1>;
    using Twin = Quantizer<double, 1>;
    static_assert(std::is_standard_layout_v<Single> && std::is_standard_layout_v<Twin>);
    static_assert(offsetof(Single, config) == 0 && offsetof(Twin, config) == 0);
    static_assert(offsetof(Single, bands) == 64 && offsetof(Twin, bands) == 64);
    static_assert(offsetof(Single, minStep) == 64 + 8 * sizeof(QuantizerBand<float>));
    static_assert(offsetof(Twin, minStep) == 64 + 8 * sizeof(QuantizerBand<double>));
    static_assert(offsetof(QuantizerBand<double>, levelCount) == 4096 * sizeof(double));

    // new honours the alignment, as the decoder's owners rely on.
    for (int i = 0; i < 3; ++i) {
        auto heap = std::make_unique<Twin>(nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(heap.get()) % 64, 0u);
    }
}

TYPED_TEST(QuantizerObjectTest, BandWordsAndLinearLevels) {
    struct Words {
        std::uint32_t levelCount, levelBits, turnover;
    };
    constexpr Words kWords[8] = {{32, 5, 3},    {64, 6, 6},     {128, 7, 13},   {256, 8, 29},
                                 {512, 9, 65},  {1024, 10, 144}, {2048, 11, 325}, {4096, 12, 748}};
    DirtyQuantizer<TypeParam> q(nullptr);
    for (std::size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(testing::Message() << "band " << k);
        const auto& band = q.object->bands[k];
        EXPECT_EQ(band.levelCount, kWords[k].levelCount);
        EXPECT_EQ(band.levelBits, kWords[k].levelBits);
        EXPECT_EQ(band.turnover, kWords[k].turnover);
        EXPECT_EQ(band.levelCount, 1u << band.levelBits);
        // Up to and including the turnover a magnitude is its own level, +0.0 first: the linear part
        // meets the first geometric level without a gap or a jump.
        EXPECT_EQ(bitsOf(band.levels[0]), bitsOf(TypeParam(0)));
        for (std::uint32_t u = 0; u <= band.turnover; ++u) {
            ASSERT_EQ(band.levels[u], static_cast<TypeParam>(u)) << "u " << u;
        }
    }
}

TYPED_TEST(QuantizerObjectTest, ConstructionOverwritesWhateverTheStorageHeld) {
    // Storage full of a pattern (and full of another) gives the same object; the entries past each
    // band's levels are cleared, so a stray read can never pick up what the storage held before.
    DirtyQuantizer<TypeParam> a(fakeConfig(0x40), 0xA5);
    DirtyQuantizer<TypeParam> b(fakeConfig(0x80), 0xFF);
    EXPECT_EQ(a.object->config, fakeConfig(0x40));
    EXPECT_EQ(b.object->config, fakeConfig(0x80));
    EXPECT_EQ(bitsOf(a.object->gainFloor), bitsOf(b.object->gainFloor));
    EXPECT_EQ(bitsOf(a.object->minStep), bitsOf(b.object->minStep));
    for (std::size_t k = 0; k < 8; ++k) {
        const auto& x = a.object->bands[k];
        const auto& y = b.object->bands[k];
        EXPECT_EQ(x.levelCount, y.levelCount);
        EXPECT_EQ(x.levelBits, y.levelBits);
        EXPECT_EQ(x.turnover, y.turnover);
        for (std::size_t u = 0; u < kQuantizerLevelCapacity; ++u) {
            ASSERT_EQ(bitsOf(x.levels[u]), bitsOf(y.levels[u])) << "band " << k << " u " << u;
            if (u >= x.levelCount) {
                ASSERT_EQ(bitsOf(x.levels[u]), bitsOf(TypeParam(0))) << "band " << k << " u " << u;
            }
        }
    }
}

TYPED_TEST(QuantizerObjectTest, NullConfigIsStoredAndTablesMatchOtherwiseBuiltObjects) {
    // Embedded, heap and dirty placements with different pointers, null among them, hold one table.
    struct Holder {
        int pad;
        Quantizer<TypeParam, 1> embedded{nullptr};
    };
    auto holder = std::make_unique<Holder>();
    auto heap = std::make_unique<Quantizer<TypeParam, 1>>(fakeConfig(0x1234));
    DirtyQuantizer<TypeParam> dirty(fakeConfig(0x5678), 0x00);
    EXPECT_EQ(holder->embedded.config, nullptr);
    EXPECT_EQ(heap->config, fakeConfig(0x1234));
    for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t u = 0; u < kQuantizerLevelCapacity; ++u) {
            ASSERT_EQ(bitsOf(holder->embedded.bands[k].levels[u]), bitsOf(heap->bands[k].levels[u]));
            ASSERT_EQ(bitsOf(dirty.object->bands[k].levels[u]), bitsOf(heap->bands[k].levels[u]));
        }
    }
}

TYPED_TEST(QuantizerObjectTest, FlushToZeroOnTheBuildingThreadChangesNothing) {
    // Decoding runs in the default environment, without flush-to-zero or denormals-are-zero, but the
    // thread that builds a quantizer may have both set (threads that run signal code do); the tables never
    // come near the subnormal range, so a quantizer built there is the same.
    DirtyQuantizer<TypeParam> reference(nullptr);
    const unsigned int saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040);  // FTZ | DAZ
    DirtyQuantizer<TypeParam> flushed(nullptr);
    _mm_setcsr(saved);
    for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t u = 0; u < kQuantizerLevelCapacity; ++u) {
            ASSERT_EQ(bitsOf(flushed.object->bands[k].levels[u]), bitsOf(reference.object->bands[k].levels[u]));
        }
    }
}

TYPED_TEST(QuantizerObjectTest, BoundedLookUp) {
    DirtyQuantizer<TypeParam> q(nullptr);
    const auto& quantizer = *q.object;
    struct Case {
        std::uint32_t band, magnitude;
        bool defined;
    };
    const Case cases[] = {
        {0, 0, true},      {0, 3, true},      {0, 4, true},       {0, 31, true},  {0, 32, false},
        {0, 254, false},   {0, 4095, false},  {2, 127, true},     {2, 128, false}, {2, 254, false},
        {6, 2047, true},   {6, 2048, false},  {7, 4095, true},    {7, 4096, false}, {7, 8190, false},
        {8, 0, false},     {0xFFFFFFFFu, 0, false}, {7, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "band " << c.band << " magnitude " << c.magnitude);
        TypeParam level = TypeParam(-1);
        EXPECT_EQ(quantizer.lookUpLevel(c.band, c.magnitude, level), c.defined);
        if (c.defined) {
            EXPECT_EQ(bitsOf(level), bitsOf(quantizer.bands[c.band].levels[c.magnitude]));
        } else {
            EXPECT_EQ(bitsOf(level), bitsOf(TypeParam(0)));
        }
    }
}

}  // namespace
