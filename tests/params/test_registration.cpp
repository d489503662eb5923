#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ParamTestSupport.h"
#include "params/IdName.h"
#include "params/Labels.h"
#include "params/PBool.h"

namespace {

TEST(LabelList, SetCountsToTheLastGivenText) {
    LabelList l;
    l.set("One|%s", nullptr, "Three|%s", nullptr);
    EXPECT_EQ(l.count, 3);
    EXPECT_STREQ(l.text[0], "One|%s");
    EXPECT_STREQ(l.text[1], "");
    EXPECT_STREQ(l.text[2], "Three|%s");

    // All nulls empty every text and leave the count.
    LabelList two;
    two.set("a", "b");
    two.set(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(two.count, 2);
    for (const auto& t : two.text) {
        EXPECT_STREQ(t, "");
    }

    LabelList cut;
    cut.set(std::string(150, 'q').c_str());
    EXPECT_EQ(std::string(cut.text[0]), std::string(100, 'q'));

    cut.reset();
    EXPECT_EQ(cut.count, 0);
    EXPECT_STREQ(cut.text[0], "");
    cut.reset("");
    EXPECT_EQ(cut.count, 1);  // one empty variant, as a line break carries
}

TEST(NameRecordAndIniKey, CutsAndEmptyForms) {
    NameRecord n;
    n.set("Old");
    std::strcpy(n.shortName, "S");
    n.set(nullptr);
    EXPECT_EQ(n.count, 0);
    EXPECT_STREQ(n.name, "");
    EXPECT_STREQ(n.shortName, "");
    n.set(std::string(120, 'm').c_str());
    EXPECT_EQ(n.count, 1);
    EXPECT_EQ(std::string(n.name), std::string(100, 'm'));

    IniKey k;
    k.set("ABCDEFGHIJ");
    EXPECT_STREQ(k.key, "ABCDEFGH");
    EXPECT_STREQ(k.altKey, "");
    k.set("Key", "AlternateKey");
    EXPECT_STREQ(k.altKey, "Alternat");
    k.reset("Only");
    EXPECT_STREQ(k.key, "Only");
    EXPECT_STREQ(k.altKey, "");
    k.set(nullptr);
    EXPECT_STREQ(k.key, "");
}

TEST(LabelFormat, ConversionsAreClassified) {
    struct Case {
        const char* format;
        int count;
        const char* classes;
    };
    const Case cases[] = {
        {"Plain label", 0, ""},
        {"Enable web interface|%s", 1, "s"},
        {"Volume|%+.2f dB (%.1f%%)", 2, "ff"},
        {"Port|%d", 1, "i"},
        {"Count|%lld items", 1, "I"},
        {"Span|%ld", 1, "l"},
        {"Delay|%6.1f Hz", 1, "f"},
        {"Gain|%lf", 1, "f"},
        {"Hex|%#08x", 1, "i"},
        {"100%% sure", 0, ""},
        {"Width|%*d", -1, ""},
        {"Prec|%.*f", -1, ""},
        {"Pos|%1$s", -1, ""},
        {"Count|%n", -1, ""},
        {"Ptr|%p", -1, ""},
        {"Long|%Lf", -1, ""},
        {"Short|%hd", -1, ""},
        {"Trailing|%", -1, ""},
        {"Trailing|%l", -1, ""},
        {"Unknown|%y", -1, ""},
    };
    for (const Case& c : cases) {
        char classes[8] = {};
        EXPECT_EQ(scanLabelFormat(c.format, classes, 8), c.count) << c.format;
        if (c.count > 0) {
            EXPECT_EQ(std::string(classes, static_cast<size_t>(c.count)), c.classes) << c.format;
        }
    }

    EXPECT_TRUE(labelFormatMatches("Enable|%s", "s"));
    EXPECT_TRUE(labelFormatMatches("Enable", "s"));  // fewer conversions than arguments are fine
    EXPECT_FALSE(labelFormatMatches("Enable|%s %s", "s"));
    EXPECT_FALSE(labelFormatMatches("Enable|%d", "s"));
    EXPECT_TRUE(labelFormatMatches("Volume|%+.2f dB (%.1f%%)", "ff"));
    EXPECT_FALSE(labelFormatMatches("Volume|%+.2f dB (%s)", "ff"));
    EXPECT_TRUE(labelFormatMatches(nullptr, ""));
}

TEST(ModelRegistration, IndexesOnlyIdsInsideTheIdSpace) {
    ModelFixture f;
    ParameterModel& m = *f.model;
    int deaths = 0;
    auto make = [&](int id, int kind = ParamKind::kHeading) { return new CountedParam(f.text(), id, kind, &deaths); };

    Param* a = make(525);
    m.addParam(525, a, 0);
    EXPECT_EQ(m.getParam(525), a);
    EXPECT_EQ(m.findParam(525), a);

    // Ids without an index entry are still owned by the model.
    const int refused[] = {-1, ID_IDCOUNT, -2, INT_MIN, INT_MAX};
    int position = 1;
    for (int id : refused) {
        m.addParam(id, make(id), position++);
        EXPECT_EQ(m.getParam(id), nullptr) << id;
    }
    EXPECT_EQ(m.params.size(), 6u);

    // An alias keeps the index on the parameter it stands for.
    m.addParam(525, make(525, ParamKind::kAlias), position++);
    EXPECT_EQ(m.getParam(525), a);

    // A second registration of the same id takes the entry; both stay in the list.
    Param* b = make(525);
    m.addParam(525, b, position++);
    EXPECT_EQ(m.getParam(525), b);
    EXPECT_EQ(m.params.size(), 8u);

    // The last id of the space is indexed.
    Param* last = make(ID_IDCOUNT - 1);
    m.addParam(ID_IDCOUNT - 1, last, position++);
    EXPECT_EQ(m.getParam(ID_IDCOUNT - 1), last);

    // A position that lies outside the list never reaches past it.
    m.addParam(600, make(600), 500);
    EXPECT_EQ(m.getParam(600), nullptr);

    // Nothing to own in a null parameter.
    m.addParam(601, nullptr, position);
    EXPECT_EQ(m.params.size(), 10u);
    EXPECT_EQ(m.getParam(601), nullptr);

    for (int id : {0, 1, 13934, -3, 20000}) {
        EXPECT_EQ(m.getParam(id), nullptr) << id;
    }

    f.model.reset();
    EXPECT_EQ(deaths, 10);
}

TEST(ModelRegistration, MarkClientsDirtyUsesTheSlotRule) {
    ModelFixture f;
    f.model->markClientsDirty(7);
    EXPECT_EQ(setSlots(f.model->clientDirty), (std::set<int>{7, 8, 30}));
}

// Tree: 0 group A (level 1, id 100), 1 p, 2 group B (level 2, id 101), 3 q, 4 group C (level 1, id 102),
// 5 r, 6 group D (level 2, id 103) as the last item.
class ChildRangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ParameterModel& m = *f.model;
        add(100, new TestSubLevel(&f.root, f.text(), 100, 1));
        add(200, new Param(&f.root, f.text(), 200, ParamKind::kBool, nullptr));
        add(101, new TestSubLevel(&f.root, f.text(), 101, 2));
        add(201, new Param(&f.root, f.text(), 201, ParamKind::kBool, nullptr));
        add(102, new TestSubLevel(&f.root, f.text(), 102, 1));
        add(-1, new Param(&f.root, f.text(), -1, ParamKind::kBreak, nullptr));
        add(103, new TestSubLevel(&f.root, f.text(), 103, 2));
        m.paramCount = static_cast<int>(m.params.size());
    }

    void add(int id, Param* p) { f.model->addParam(id, p, static_cast<int>(f.model->params.size())); }

    std::pair<int, int> range(int id) {
        int first = -7;
        int last = -7;
        f.model->childRange(id, &first, &last);
        return {first, last};
    }

    ModelFixture f;
};

TEST_F(ChildRangeTest, Ranges) {
    EXPECT_EQ(range(ID_SAVE_TOTALINI), std::make_pair(0, 7));
    EXPECT_EQ(range(100), std::make_pair(1, 4));  // takes in the deeper group B, ends before C
    EXPECT_EQ(range(101), std::make_pair(3, 4));
    EXPECT_EQ(range(102), std::make_pair(5, 7));  // no closing level: to the end, last item included
    EXPECT_EQ(range(103), std::make_pair(7, 7));  // last item: empty at the end
}

TEST_F(ChildRangeTest, IdsThatNameNoGroupGiveAnEmptyRange) {
    for (int id : {200, 555, -1, -2, int{ID_IDCOUNT}, INT_MIN, INT_MAX}) {
        EXPECT_EQ(range(id), std::make_pair(0, 0)) << id;
    }
}

TEST_F(ChildRangeTest, WholeTreeStaysInsideTheList) {
    f.model->paramCount = 50;
    EXPECT_EQ(range(ID_SAVE_TOTALINI), std::make_pair(0, 7));
    f.model->paramCount = 3;
    EXPECT_EQ(range(ID_SAVE_TOTALINI), std::make_pair(0, 3));
}

TEST(ModelTeardown, DeletesEveryParameterOnceAndSkipsEmptyEntries) {
    int deaths = 0;
    {
        auto model = std::make_unique<ParameterModel>();
        for (int i = 0; i < 20; ++i) {
            model->addParam(i, new CountedParam(model->clientText, i, ParamKind::kHeading, &deaths), i);
        }
        model->params.push_back(nullptr);
        // The same object registered twice is still one parameter.
        Param* twice = new CountedParam(model->clientText, 30, ParamKind::kHeading, &deaths);
        model->addParam(30, twice, 21);
        model->addParam(31, twice, 22);
        // A value kind is deleted through its Param pointer as well (the sanitizer checks the rest).
        model->addParam(32, new PBool(nullptr, model->clientText, 32, true, PBool::BOOL_CHECK, nullptr, nullptr,
                                      nullptr, nullptr),
                        23);
    }
    EXPECT_EQ(deaths, 21);
}

}  // namespace
