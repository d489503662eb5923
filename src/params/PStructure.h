#pragma once

#include "params/Param.h"

// Items without a value that give the pages their shape. Their meaning comes from their place in the
// model's ordered list: a group is the run of items after its PSubLevel up to the next PSubLevel whose
// level is not deeper.

// Opens a group at a nesting level: 0 the top, 1 a page, 2 a sub-page.
class PSubLevel : public Param {
public:
    PSubLevel(ApplicationRoot* owner, char* clientText, int id, int level, const LabelList* labels);
    ~PSubLevel() override = default;

    bool isDefault() const override;
    int treeLevel() const override;

    int level;
};

// A heading inside a page. Its label line is the title followed by "|", so a reader that splits the line
// at the bar finds the title and an empty value.
class PHr : public Param {
public:
    // The title becomes the one label variant. extraA and extraB are kept for the layout code; nothing
    // here reads them.
    PHr(ApplicationRoot* owner, char* clientText, int id, const char* title, bool collapsible, int columns, int extraA,
        int extraB);
    ~PHr() override = default;

    // "<variant>|" in the client's text area; null beyond the label count.
    const char* labelText(int client, int variant) override;
    bool isDefault() const override;

    // True: the heading opens and closes the block below it in the classic settings page.
    bool collapsible;
    int columns;
    int extraA;
    int extraB;
};

// A break in a page's layout. It has no id of its own (-1), so it is never indexed.
class PBr : public Param {
public:
    PBr(ApplicationRoot* owner, char* clientText, bool plainNewLine, bool newColumns, int columns);
    ~PBr() override = default;

    // The empty text in the client's text area; null beyond the one (empty) label variant.
    const char* labelText(int client, int variant) override;

    // Without newColumns: true starts the next item on a new line, false after an empty space.
    bool plainNewLine;
    // Ends the current group of columns and starts one of `columns` columns.
    bool newColumns;
    int columns;
};

// Stands in the list for the parameter its id names. The model never indexes it, so the id keeps
// naming the real parameter; the tree walks look that one up in its place.
class PAlias : public Param {
public:
    PAlias(ApplicationRoot* owner, char* clientText, int id);
    ~PAlias() override = default;

    // The parameter the id names, or null (unknown id, or the model not ready).
    Param* target() const;
};
