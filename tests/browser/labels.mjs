// Checks of what the GUIs write on screen: the question before a change that moves the programme, the
// choices shown whole (a sound card's long name), the displays' captions, legends and axis labels, and the
// texts' characters (units such as "µs").
// Called from the GUI tests, which own the decoder and the browser.

import { guiConnected, scrollIntoSight, waitFor } from "./support.mjs";

const MICRO_SIGN = "\u00b5";
const REPLACEMENT = "\ufffd";
const DELAY_ID = 4648;

const dialogOpen = (page) => page.evaluate(() => document.querySelector(".sx-dialog") !== null);
const focusInDialog = (page) => page.evaluate(() => document.activeElement?.closest(".sx-dialog") !== null);
const delayText = (page, id) => page.evaluate((i) => window.SonmarixApp.store.widget(i).numberText, id);

// Tab and Shift+Tab keep the focus in the open question.
async function checkFocusKept(page, check, what) {
    const outside = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
        await page.keyboard.press(key);
        if (!(await focusInDialog(page))) {
            outside.push(key);
        }
    }
    check(outside.length === 0, `${what}: ${outside.join(", ")} took the focus out of the open question`);
}

// The dashboard's delay: a typed value committed with Enter asks first, and that Enter does not answer;
// the focus starts on "Cancel"; Tab and a click on the backdrop leave it in the dialog; Escape answers no;
// a key pressed on a button of the dialog answers it; the focus goes back to the control that asked.
export async function checkConfirmation(page, check) {
    const slider = page.locator(`.sx-slider:has(#w${DELAY_ID})`);
    const field = slider.locator(".sx-typed");
    // Without its connection the page shows "No connection" in place of the slider.
    if (!check(await waitFor(async () => await guiConnected(page) && await field.count() === 1, 60000, 250),
               "the dashboard shows no typed field for the delay")) {
        return;
    }
    const before = await delayText(page, DELAY_ID);
    const typed = before.trim() === "1.3" ? "1.4" : "1.3";
    await field.click();
    await field.fill(typed);
    await field.press("Enter");
    if (check(await waitFor(() => dialogOpen(page), 3000, 50),
              `Enter on the delay field changed the delay without asking (now ${await delayText(page, DELAY_ID)})`)) {
        check(await focusInDialog(page), "the question opened without the focus in it");
        check(await page.evaluate(() => document.activeElement?.textContent) === "Cancel",
              `the question's focus starts on "${await page.evaluate(() => document.activeElement?.textContent)}", ` +
              'not on the answer that changes nothing ("Cancel")');
        await checkFocusKept(page, check, "typed delay");
        // A click on the backdrop beside the dialog leaves the focus in it, so that Escape still answers.
        await page.mouse.click(3, 3);
        check(await dialogOpen(page) && await focusInDialog(page), "a click on the backdrop took the focus out of the question");
        await page.keyboard.press("Escape");
        check(await waitFor(async () => !(await dialogOpen(page)), 2000, 50), "Escape did not close the question");
        check(await page.evaluate((id) => document.activeElement?.classList.contains("sx-typed") &&
                                          document.activeElement.closest(".sx-slider")?.querySelector(`#w${id}`) !== null,
                                  DELAY_ID),
              "after Escape the focus is not back on the delay field");
        await page.waitForTimeout(1500);
        check(await delayText(page, DELAY_ID) === before && await field.inputValue() === before,
              `the question answered no, yet the delay is ${await delayText(page, DELAY_ID)} (was ${before})`);
    }

    // The step button asks; Tab to "Cancel" and Enter there answers no, and the button has the focus again.
    const now = await delayText(page, DELAY_ID);
    const up = slider.locator("button", { hasText: "+" });
    await up.focus();
    await page.keyboard.press("Enter");
    if (check(await waitFor(() => dialogOpen(page), 3000, 50), "the delay's + button did not ask")) {
        await checkFocusKept(page, check, "+ button");
        for (let i = 0; i < 3 && await page.evaluate(() => document.activeElement?.textContent !== "Cancel"); i++) {
            await page.keyboard.press("Tab");
        }
        await page.keyboard.press("Enter");
        const closed = await waitFor(async () => !(await dialogOpen(page)), 2000, 50);
        check(closed, "Enter on Cancel did not answer the question");
        if (!closed) {
            await page.click(".sx-dialog .btn-secondary");
        }
        check(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")?.endsWith("one step up")),
              "after the answer the focus is not back on the + button");
        await page.waitForTimeout(1000);
        check(await delayText(page, DELAY_ID) === now, "Cancel on the + button's question changed the delay");
    }
}

// In the page: every visible label of every display, with the box its text takes on screen, checked
// against the box of its axis (or plot) and against the other labels of that axis.
function labelProblems() {
    const problems = [];
    const boxOf = (el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return range.getBoundingClientRect();
    };
    const shown = (el) => el.textContent.trim() !== "" && getComputedStyle(el).visibility !== "hidden" &&
                          el.getClientRects().length > 0;
    const pageRight = document.documentElement.clientWidth;
    for (const figure of document.querySelectorAll("figure.sx-display")) {
        const name = figure.querySelector(".sx-display-name")?.textContent || figure.querySelector("canvas")?.id;
        for (const group of figure.querySelectorAll(".sx-axis-x, .sx-axis-y, .sx-canvas-box")) {
            const room = group.getBoundingClientRect();
            const labels = [...group.querySelectorAll(".sx-tick, .sx-mark-text")].filter(shown)
                .map((el) => ({ text: el.textContent, box: boxOf(el) }));
            for (const { text, box } of labels) {
                if (box.left < room.left - 0.5 || box.right > room.right + 0.5 || box.top < room.top - 0.5 ||
                    box.bottom > room.bottom + 0.5 || box.right > pageRight + 0.5) {
                    problems.push(`${name}: "${text}" is cut off (${box.left.toFixed(1)}..${box.right.toFixed(1)} x ` +
                                  `${box.top.toFixed(1)}..${box.bottom.toFixed(1)} in ${room.left.toFixed(1)}..` +
                                  `${room.right.toFixed(1)} x ${room.top.toFixed(1)}..${room.bottom.toFixed(1)})`);
                }
            }
            for (let i = 0; i < labels.length; i++) {
                for (let k = i + 1; k < labels.length; k++) {
                    const a = labels[i].box;
                    const b = labels[k].box;
                    if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) {
                        problems.push(`${name}: "${labels[i].text}" and "${labels[k].text}" overlap`);
                    }
                }
            }
        }
    }
    return problems;
}

// In the page: the choices whose chosen text is not shown whole. A select draws its choice on one line and
// cuts it at its inner edge (its scroll width says nothing of that), so a choice is shown whole when its
// text fits the select's room, or when another element of its widget shows the same text and nothing of
// that element overflows.
function cutChoices() {
    const problems = [];
    const measure = document.createElement("canvas").getContext("2d");
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden" &&
                            Number(getComputedStyle(el).opacity) > 0;
    for (const select of document.querySelectorAll(".sx-main select")) {
        if (select.getClientRects().length === 0 || select.selectedIndex < 0) {
            continue;
        }
        const name = select.options[select.selectedIndex].text;
        const style = getComputedStyle(select);
        measure.font = style.font;
        const width = measure.measureText(name).width;
        const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        if (visible(select) && width <= room + 0.5) {
            continue;
        }
        const widget = select.closest(".sx-widget") || select.parentElement;
        const face = [...widget.querySelectorAll("*")].find((el) => !select.contains(el) && el.children.length === 0 &&
                                                                  el.textContent === name && visible(el));
        if (face && face.scrollWidth <= face.clientWidth + 1 && face.scrollHeight <= face.clientHeight + 1) {
            continue;
        }
        problems.push(`${select.labels[0]?.textContent || select.id}: "${name}" takes ${width.toFixed(0)} px, ` +
                      `the select has ${room.toFixed(0)} px`);
    }
    return problems;
}

// One route as shown: the characters of its texts, the choices, the displays' captions and legend, the
// axis labels.
export async function checkRoute(page, route, viewport, check) {
    const where = `${route} at ${viewport.width} px`;
    const text = await page.evaluate(() => document.body.innerText);
    check(!text.includes(REPLACEMENT), `${where} shows a replacement character: ` +
          JSON.stringify(text.split("\n").filter((l) => l.includes(REPLACEMENT))));
    check(!/Feedback: [A-Za-z ]+\s+-?\d/.test(text), `${where} shows a raw feedback number: ` +
          JSON.stringify(text.match(/Feedback: [A-Za-z ]+\s+-?\d/g)));
    if (route === "/qelv/gps") {
        check(await waitFor(() => page.evaluate((m) => document.body.innerText.includes(`${m}s`), MICRO_SIGN), 5000),
              `${where}: no value in µs (micro sign U+00B5) on the GPS page`);
    }
    const cut = await page.evaluate(cutChoices);
    check(cut.length === 0, `${where}: choices cut off:\n  ${cut.join("\n  ")}`);
    const figures = page.locator("figure.sx-display");
    const count = await figures.count();
    if (count === 0) {
        return;
    }
    // Displays are fed only in sight: one without a picture yet (and so without its time axis) is shown
    // until it has one.
    for (let i = 0; i < count; i++) {
        const figure = figures.nth(i);
        if (Number(await figure.getAttribute("data-painted")) === 0) {
            await scrollIntoSight(figure);
            await waitFor(async () => Number(await figure.getAttribute("data-painted")) > 0, 1500, 100);
        }
    }
    const captions = await page.$$eval("figure.sx-display", (list) =>
        list.map((f) => f.querySelector(".sx-display-name")?.textContent.trim() || ""));
    check(captions.every((c) => c !== ""), `${where}: a display without a caption: ${JSON.stringify(captions)}`);
    check(new Set(captions).size === captions.length, `${where}: two displays share a caption: ${JSON.stringify(captions)}`);
    // A card of several displays is not headed by the name of one of them.
    const cards = await page.$$eval(".sx-card", (list) => list.map((c) => ({
        title: c.querySelector(".card-header")?.textContent || "",
        kinds: [...new Set([...c.querySelectorAll("figure.sx-display .sx-display-name")].map((n) => n.textContent.split(":")[0]))],
    })));
    for (const c of cards.filter((k) => k.kinds.length > 1)) {
        check(c.kinds.every((kind) => c.title.toLowerCase().includes(kind.toLowerCase())),
              `${where}: the card "${c.title}" holds displays of the kinds ${c.kinds.join(", ")}`);
    }
    if (await page.locator(".sx-display canvas[id^='display-']").evaluateAll((l) => l.some((c) => c.closest(".sx-tall")))) {
        const legend = await page.locator(".sx-tall .sx-legend").first().textContent().catch(() => "");
        check(/packet/.test(legend) && /silence/.test(legend), `${where}: the receiver history has no legend ("${legend}")`);
    }
    const problems = await page.evaluate(labelProblems);
    check(problems.length === 0, `${where}: display labels:\n  ${problems.join("\n  ")}`);
}

// The classic GUI: the texts of all its pages hold no replacement character, and the micro sign shows.
export function checkClassicTexts(texts, check) {
    const bad = texts.flatMap((t) => t.split("\n")).filter((l) => l.includes(REPLACEMENT));
    check(bad.length === 0, `the classic GUI shows replacement characters: ${JSON.stringify(bad)}`);
    check(texts.some((t) => t.includes(`${MICRO_SIGN}s`)), "no page of the classic GUI shows a value in µs (micro sign)");
}
