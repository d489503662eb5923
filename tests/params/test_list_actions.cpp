#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ParamTestSupport.h"
#include "params/PInt.h"

namespace {

// The owner's slots as a log of what the list asked: "m2>1" move, "on1"/"off2" show or hide, "c2" clear.
struct ListActionsFixture : ModelFixture {
    std::unique_ptr<PListManager> make(long long slots, long long count, long long minimum,
                                       std::vector<uint8_t> used) {
        labels.reset("Items|%d");
        auto p = std::make_unique<PListManager>(
            &root, text(), 900, slots, 16, count, [this](long long i) { log.push_back("c" + std::to_string(i)); },
            [this](long long i, bool on) { log.push_back((on ? "on" : "off") + std::to_string(i)); }, nullptr,
            nullptr, nullptr, &labels);
        p->moveSlot = [this](long long from, long long to) {
            log.push_back("m" + std::to_string(from) + ">" + std::to_string(to));
        };
        p->minimum = minimum;
        p->fixed = std::move(used);
        log.clear();
        return p;
    }
    // A compacted list of `count` items, the log cleared.
    std::unique_ptr<PListManager> compactList(long long slots, long long count, long long minimum) {
        auto p = make(slots, count, minimum, std::vector<uint8_t>(static_cast<size_t>(slots), 0));
        p->compacted = true;
        return p;
    }

    LabelList labels;
    std::vector<std::string> log;
};

using Log = std::vector<std::string>;

TEST(ListManagerActions, RemoveShiftsTheLaterItemsDownAndHidesTheFreedSlot) {
    ListActionsFixture f;
    auto p = f.compactList(8, 3, 1);
    p->removeItem(0, 1);
    EXPECT_EQ(p->value(), 2);
    // The move, the count's new slot pattern, then the freed slot cleared and hidden.
    EXPECT_EQ(f.log, (Log{"m2>1", "on1", "on0", "on1", "c2", "off2", "c3", "off3", "c4", "off4", "c5", "off5", "c6",
                          "off6", "c7", "off7", "c2", "off2"}));
}

TEST(ListManagerActions, RemovalsOutsideTheListOrBelowTheMinimumDoNothing) {
    ListActionsFixture f;
    struct Case {
        long long count, minimum, firstRemovable, position;
        bool removed;
    } cases[] = {
        {3, 1, 0, 3, false},  // at count
        {3, 1, 0, -1, false},
        {1, 1, 0, 0, false},  // count at the minimum
        {3, 1, 2, 1, false},  // before the first removable item
        {3, 1, 2, 2, true},
    };
    for (const Case& c : cases) {
        auto p = f.compactList(8, c.count, c.minimum);
        p->firstRemovable = c.firstRemovable;
        p->removeItem(0, c.position);
        EXPECT_EQ(p->value(), c.removed ? c.count - 1 : c.count) << "position " << c.position;
    }
}

TEST(ListManagerActions, ActivateOpensAnEmptyItemAndRefusesPositionsOutsideTheList) {
    ListActionsFixture f;
    auto middle = f.compactList(8, 3, 0);
    middle->activateItem(0, 1);
    EXPECT_EQ(middle->value(), 4);
    const Log moves(f.log.begin(), f.log.begin() + 4);
    EXPECT_EQ(moves, (Log{"m2>3", "on3", "m1>2", "on2"}));
    EXPECT_EQ(Log(f.log.end() - 2, f.log.end()), (Log{"c1", "on1"}));

    auto end = f.compactList(8, 3, 0);
    end->activateItem(0, 3);
    EXPECT_EQ(end->value(), 4);
    EXPECT_EQ(f.log.front(), "on0") << "nothing moves";
    EXPECT_EQ(Log(f.log.end() - 2, f.log.end()), (Log{"c3", "on3"}));

    // The browser can send -1; a position beyond the count, or a full list, is refused as well.
    for (long long position : {-1LL, 4LL, 1LL << 40}) {
        auto p = f.compactList(8, 3, 0);
        p->activateItem(0, position);
        EXPECT_EQ(p->value(), 3) << position;
        EXPECT_TRUE(f.log.empty()) << position;
    }
    auto full = f.compactList(4, 4, 0);
    full->activateItem(0, 1);
    EXPECT_EQ(full->value(), 4);
    EXPECT_TRUE(f.log.empty());
}

TEST(ListManagerActions, TheFirstActionCompactsTheSlotsOnce) {
    ListActionsFixture f;
    // Used, empty, used, empty with count 2: both empty slots are kept (fewer than two were kept before
    // each), so the count becomes 4 before the action runs.
    auto kept = f.make(4, 2, 0, {1, 0, 1, 0});
    kept->activateItem(0, 1);
    EXPECT_TRUE(kept->compacted);
    EXPECT_EQ(kept->value(), 4) << "the compacted list is full; the action itself is refused";
    EXPECT_EQ(Log(f.log.begin(), f.log.begin() + 2), (Log{"on1", "on3"}));

    // With a pad base of 2 both empty slots are dropped: slot 2's item moves down to slot 1.
    auto dropped = f.make(4, 2, 0, {1, 0, 1, 0});
    dropped->base = 2;
    dropped->removeItem(0, 5);  // refused before compaction
    EXPECT_FALSE(dropped->compacted);
    dropped->activateItem(0, 2);
    EXPECT_EQ(Log(f.log.begin(), f.log.begin() + 4), (Log{"m2>1", "on1", "c2", "off2"}));
    EXPECT_EQ(dropped->value(), 3);
}

TEST(ListManagerActions, AClientThatMayNotEditChangesNothing) {
    ListActionsFixture f;
    auto p = f.make(4, 2, 0, {1, 0, 1, 0});
    p->setEditable(false);
    f.log.clear();
    p->removeItem(5, 0);
    p->activateItem(5, 0);
    EXPECT_FALSE(p->compacted);
    EXPECT_EQ(p->value(), 2);
    EXPECT_TRUE(f.log.empty());
}

}  // namespace
