#include <gtest/gtest.h>

#include <string>

#include "ParamTestSupport.h"
#include "params/PStructure.h"

namespace {

TEST(PHr, LabelIsTheTitleFollowedByOneBar) {
    ModelFixture f;
    PHr heading(&f.root, f.text(), ID_OPEN_WEB, "Status", true, 1, -1, -1);

    EXPECT_STREQ(heading.labelText(4, 0), "Status|");
    EXPECT_EQ(heading.labelText(4, 0), f.text() + 4 * kClientTextSize);
    EXPECT_EQ(heading.labelText(4, 1), nullptr);
    EXPECT_EQ(heading.kind, ParamKind::kHeading);
    EXPECT_TRUE(heading.collapsible);
    EXPECT_EQ(heading.columns, 1);
}

TEST(PHr, LongTitleIsCutLikeEveryLabelAndPercentSignsStay) {
    ModelFixture f;
    const std::string longTitle(150, 'T');
    PHr heading(&f.root, f.text(), ID_OPEN_WEB, longTitle.c_str(), true, 1, -1, -1);
    EXPECT_EQ(std::string(heading.labelText(0, 0)), std::string(99, 'T') + "|");

    PHr percent(&f.root, f.text(), ID_OPEN_WEB, "100% %s", false, 1, -1, -1);
    EXPECT_STREQ(percent.labelText(0, 0), "100% %s|");
}

TEST(PBr, LabelIsEmptyNotNullAndItIsNeverIndexed) {
    ModelFixture f;
    auto* br = new PBr(&f.root, f.text(), false, true, 1);
    f.text()[2 * kClientTextSize] = 'x';

    ASSERT_NE(br->labelText(2, 0), nullptr);
    EXPECT_STREQ(br->labelText(2, 0), "");
    EXPECT_EQ(br->labelText(2, 1), nullptr);
    EXPECT_EQ(br->id, ID_NONE);
    EXPECT_TRUE(br->newColumns);
    EXPECT_FALSE(br->plainNewLine);

    f.model->addParam(br->id, br, 0);
    for (int position : f.model->index) {
        ASSERT_EQ(position, -1);
    }
}

TEST(StructureItems, OnlyGroupsAndHeadingsCountAsDefault) {
    ModelFixture f;
    LabelList main("Main");
    PSubLevel group(&f.root, f.text(), ID_SUBLEVEL_GLOBAL, 0, &main);
    PHr heading(&f.root, f.text(), ID_OPEN_WEB, "Web", true, 1, -1, -1);
    PBr br(&f.root, f.text(), false, true, 1);

    EXPECT_TRUE(group.isDefault());
    EXPECT_TRUE(heading.isDefault());
    EXPECT_FALSE(br.isDefault());
    EXPECT_STREQ(group.labelText(0, 0), "Main");
    for (const Param* p : {static_cast<const Param*>(&group), static_cast<const Param*>(&heading),
                           static_cast<const Param*>(&br)}) {
        EXPECT_TRUE(setSlots(p->valueChanged).empty());
        EXPECT_FALSE(p->isEditable(0));
    }
    EXPECT_FALSE(f.root.changed);
}

TEST(PSubLevel, ChildRangeTakesDeeperGroupsAndStopsAtTheNextSibling) {
    ModelFixture f;
    LabelList labels("Group");
    int position = 0;
    auto add = [&](int id, Param* p) { f.model->addParam(id, p, position++); };
    add(ID_SUBLEVEL_GLOBAL_WEB, new PSubLevel(&f.root, f.text(), ID_SUBLEVEL_GLOBAL_WEB, 1, &labels));  // 0
    add(ID_OPEN_WEB, new PHr(&f.root, f.text(), ID_OPEN_WEB, "Web", true, 1, -1, -1));                 // 1
    add(ID_SUBLEVEL_Qelv_GPS, new PSubLevel(&f.root, f.text(), ID_SUBLEVEL_Qelv_GPS, 2, &labels));     // 2
    add(ID_NONE, new PBr(&f.root, f.text(), false, true, 1));                                          // 3
    add(ID_SUBLEVEL_Qelv, new PSubLevel(&f.root, f.text(), ID_SUBLEVEL_Qelv, 1, &labels));             // 4
    add(ID_OPEN_Qelv_GPS, new PHr(&f.root, f.text(), ID_OPEN_Qelv_GPS, "GPS", true, 1, -1, -1));       // 5

    int first = -1;
    int last = -1;
    f.model->childRange(ID_SUBLEVEL_GLOBAL_WEB, &first, &last);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 4);
    f.model->childRange(ID_SUBLEVEL_Qelv_GPS, &first, &last);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(last, 4);
    f.model->childRange(ID_SUBLEVEL_Qelv, &first, &last);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(last, 6);
}

TEST(PAlias, StandsForTheParameterItsIdNames) {
    ModelFixture f;
    LabelList labels("Web interface");
    auto* group = new PSubLevel(&f.root, f.text(), ID_SUBLEVEL_GLOBAL_WEB, 1, &labels);
    auto* alias = new PAlias(&f.root, f.text(), ID_SUBLEVEL_GLOBAL_WEB);
    f.model->addParam(group->id, group, 0);
    f.model->addParam(alias->id, alias, 1);

    EXPECT_EQ(f.model->getParam(ID_SUBLEVEL_GLOBAL_WEB), group) << "the alias leaves the index alone";
    EXPECT_EQ(alias->target(), nullptr) << "the model is not ready yet";
    f.root.modelReady = true;
    EXPECT_EQ(alias->target(), group);
}

}  // namespace
