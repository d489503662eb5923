// What the GUIs tell the operator, read in a real browser from the real decoder: the help texts of the
// single-page GUI name only menus, labels and choices that its pages show, and keep their sentences
// apart; the classic GUI shows the state numbers in the words of the single-page GUI, shows every label
// whole, and its top page leads to the pages below it.
//
// usage: node texts.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import path from "node:path";
import {
    check, decoderHome, finishDecoder, inBrowser, requireBrowser, runTest, startDecoder, waitFor, webServerAnswers,
    writeSettings,
} from "./support.mjs";

const STREAM_STATUS_ID = 11714;
const PLAYING_NOW_ID = 11715;
const TOP_PAGE_ID = 10178;
// Sound systems and products this decoder has no part of, and a control kind neither GUI draws.
const ABSENT = ["WDM", "ASIO", "WASAPI", "DirectSound", "Windows", "checkbox", "Zenfa", "Mirqa"];

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node texts.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

// --- the single-page GUI --------------------------------------------------------------------------------

// In the page: every text shown on its own (elements without element children, options included), and
// every help text opened, with the options of the choices on the same card.
function shownTexts() {
    const leaves = [...document.querySelectorAll("body *")]
        .filter((el) => el.children.length === 0 && el.closest("script, style") === null)
        .map((el) => el.textContent.trim()).filter((t) => t !== "");
    const helps = [];
    for (const details of document.querySelectorAll("details.sx-help")) {
        details.open = true;
        const card = details.closest(".sx-card") || document.body;
        helps.push({
            widget: details.closest(".sx-widget")?.querySelector(".sx-label, label")?.textContent.trim() || "",
            text: details.querySelector("p").innerText,
            // The disabled first entry that stands for a value not known yet ("No connection" while the page
            // connects again on a loaded machine) is no choice.
            choices: [...card.querySelectorAll("select")].map((s) => [...s.options].filter((o) => !(o.disabled && o.value === ""))
                                                                                 .map((o) => o.textContent.trim())),
        });
    }
    return { leaves, helps };
}

async function checkHelpTexts(browser, base) {
    const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
    await page.goto(`${base}/`, { waitUntil: "load" });
    await page.waitForSelector(".sx-nav-link", { timeout: 60000 });
    const routes = await page.$$eval(".sx-nav-link", (links) => links.map((a) => a.getAttribute("href")));
    const names = new Set();
    const helps = [];
    for (const route of routes) {
        await page.click(`.sx-nav-link[href="${route}"]`);
        await page.waitForFunction((r) => location.pathname === r, route);
        // The widgets fill in with the first update records.
        await waitFor(() => page.evaluate(() => !document.body.innerText.includes("Waiting for the decoder") ||
                                                  document.querySelectorAll(".sx-widget").length > 0), 5000);
        await page.waitForTimeout(800);
        const shown = await page.evaluate(shownTexts);
        shown.leaves.forEach((t) => names.add(t));
        helps.push(...shown.helps.map((h) => ({ ...h, route })));
    }
    await page.screenshot({ path: path.join(artifactDir, "texts_last_page.png"), fullPage: true });
    await page.close();

    console.log(`help texts read: ${helps.length} on ${routes.length} pages`);
    check(helps.length >= 10, `only ${helps.length} help texts shown on the pages ${routes.join(", ")}`);
    for (const { widget, text, choices, route } of helps) {
        const where = `${route}, help of "${widget}"`;
        const joined = text.match(/[a-z)][.!?][A-Z]/g);
        check(joined === null, `${where}: sentences run together (${joined}): ${JSON.stringify(text)}`);
        const absent = ABSENT.filter((w) => text.includes(w));
        check(absent.length === 0, `${where} names ${absent.join(", ")}: ${JSON.stringify(text)}`);
        // A quoted name, or each step of a quoted menu path, is a text some page shows.
        for (const [, quoted] of text.matchAll(/\u201c([^\u201d]*)\u201d/g)) {
            for (const step of quoted.split(" > ")) {
                check(names.has(step), `${where} names "${step}", which no page of the GUI shows`);
            }
        }
        // A listed choice is offered, and a list of choices lists the whole choice beside it.
        const listed = text.split("\n").filter((l) => l.startsWith("\u2022 ")).map((l) => l.slice(2).trim());
        if (listed.length > 0) {
            const offered = choices.find((options) => listed.some((item) => options.includes(item))) || [];
            check(JSON.stringify(listed) === JSON.stringify(offered),
                  `${where} lists ${JSON.stringify(listed)}; the choice beside it offers ${JSON.stringify(offered)}`);
        }
    }
}

// --- the classic GUI ------------------------------------------------------------------------------------

const frameNamed = (page, name) => page.frames().find((f) => f.name() === name);

async function settled(page, pageId) {
    const ok = await waitFor(async () => {
        const right = frameNamed(page, "right");
        try {
            return right && right.url().includes(`/right/${pageId},`) &&
                await right.evaluate(() => document.readyState === "complete" &&
                    (typeof SonmarixGui === "undefined" || SonmarixGui.state.replies >= 2));
        } catch {
            return false;
        }
    }, 60000);
    return ok ? frameNamed(page, "right") : null;
}

// In the settings frame: each widget's title as written against its label, and titles cut by their box.
function cutLabels() {
    const problems = [];
    for (const key of Object.keys(WIDGET)) {
        const w = WIDGET[key];
        const title = w && w.text && w.text.label[0];
        const box = document.getElementById(`external_${key}`);
        if (!title || !box) {
            continue;
        }
        const el = document.getElementById(`text_title_${key}`) ||
                   box.querySelector(".box-text, .box-text-left, .box-text-checkbox, .box-text-button");
        if (!el) {
            continue;
        }
        if (el.textContent.trim() !== title.trim()) {
            problems.push(`${key}: "${el.textContent}" for the label "${title}"`);
        } else if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) {
            problems.push(`${key}: "${title}" overflows its box`);
        }
    }
    return problems;
}

// In the index frame: the page names that end beyond the frame's right edge. Each entry's text is its
// indent, its name and a filler of blanks; only the name is measured.
function cutIndexEntries() {
    const problems = [];
    for (const link of document.querySelectorAll("a[href*='/left/']")) {
        const walker = document.createTreeWalker(link, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const text = node.textContent;
            const name = text.replace(/^\u00a0+/, "").replace(/\u00a0+$/, "");
            if (name === "") {
                continue;
            }
            const range = document.createRange();
            const start = text.indexOf(name);
            range.setStart(node, start);
            range.setEnd(node, start + name.length);
            if (range.getBoundingClientRect().right > document.documentElement.clientWidth) {
                problems.push(`"${name}"`);
            }
        }
    }
    return problems;
}

async function checkClassic(browser, base) {
    const page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
    const scriptErrors = [];
    page.on("pageerror", (error) => scriptErrors.push(error.message));
    await page.goto(`${base}/st`, { waitUntil: "load" });
    await waitFor(async () => frameNamed(page, "left") &&
                              (await frameNamed(page, "left").$$("a[href*='/left/']")).length > 0, 15000);
    const key = await frameNamed(page, "left").evaluate(() => /\?(-?\d+)/.exec(location.href)[1]);

    // The top page, as its link in the index frame opens it, leads to its pages.
    const left = frameNamed(page, "left");
    await Promise.all([left.waitForNavigation({ waitUntil: "load" }).catch(() => null),
                       left.click(`a[href*="/left/${TOP_PAGE_ID}?"]`)]);
    let right = await settled(page, TOP_PAGE_ID);
    const links = right ? await right.$$eval("a[href*='/right/']", (list) => list.map((a) => a.textContent)) : [];
    await page.screenshot({ path: path.join(artifactDir, "texts_classic_top.png") });
    if (check(links.length > 0, `the classic top page shows no way on: ${JSON.stringify(right && await right.evaluate(
        () => document.body.innerText))}`)) {
        const firstId = Number(await right.$eval("a[href*='/right/']", (a) => /\/right\/(\d+)/.exec(a.href)[1]));
        await right.click("a[href*='/right/']");
        right = await settled(page, firstId);
        check(right !== null && await right.evaluate(() => document.querySelectorAll(".oldstyle").length) > 0,
              `the link "${links[0]}" of the top page did not open a page with settings`);
        check(await waitFor(() => frameNamed(page, "left").url().includes(`/left/${firstId}?`), 5000),
              `after the link "${links[0]}" the index frame still shows ${frameNamed(page, "left").url()}`);
    }

    // Every page: labels whole. Pages come from the index frame as it opens up.
    const toVisit = [TOP_PAGE_ID];
    const visited = new Set();
    let feedbackPage = null;
    while (toVisit.length > 0 && visited.size < 40) {
        const id = toVisit.shift();
        if (visited.has(id)) {
            continue;
        }
        visited.add(id);
        await frameNamed(page, "left").goto(`${base}/left/${id}?${key}`, { waitUntil: "load" });
        await frameNamed(page, "right").goto(`${base}/right/${id},1200?${key}`, { waitUntil: "load" });
        right = await settled(page, id);
        if (!check(right !== null, `classic page ${id} did not load`)) {
            continue;
        }
        const cutEntries = await frameNamed(page, "left").evaluate(cutIndexEntries);
        check(cutEntries.length === 0, `classic index beside page ${id}: page names cut by the frame:\n  ${cutEntries.join("\n  ")}`);
        const problems = await right.evaluate(cutLabels);
        check(problems.length === 0, `classic page ${id}: labels not shown whole:\n  ${problems.join("\n  ")}`);
        if (await right.$(`#text_value_${STREAM_STATUS_ID}`)) {
            feedbackPage = id;
            await page.screenshot({ path: path.join(artifactDir, "texts_classic_feedback.png") });
        }
        for (const next of await frameNamed(page, "left").$$eval("a[href*='/left/']", (list) =>
            list.map((a) => Number(/\/left\/(-?\d+)/.exec(a.getAttribute("href"))[1])))) {
            if (!visited.has(next) && !toVisit.includes(next)) {
                toVisit.push(next);
            }
        }
    }
    console.log(`classic pages read: ${[...visited].join(", ")}`);
    check(visited.size >= 5, `only ${visited.size} classic pages found`);

    // The state numbers in words, the same words the single-page GUI's tiles show at the same time.
    if (check(feedbackPage !== null, "no classic page shows the stream status")) {
        await frameNamed(page, "right").goto(`${base}/right/${feedbackPage},1200?${key}`, { waitUntil: "load" });
        right = await settled(page, feedbackPage);
        const dashboard = await browser.newPage({ viewport: { width: 1366, height: 900 } });
        await dashboard.goto(`${base}/`, { waitUntil: "load" });
        for (const [id, title] of [[STREAM_STATUS_ID, "Stream"], [PLAYING_NOW_ID, "Sound card output"]]) {
            const classicWord = () => right.textContent(`#text_value_${id}`);
            const tileWord = () => dashboard.evaluate((t) => [...document.querySelectorAll(".sx-tile")]
                .find((tile) => tile.querySelector(".sx-tile-title")?.textContent === t)
                ?.querySelector(".sx-tile-value").textContent, title);
            const same = await waitFor(async () => {
                const a = (await classicWord() || "").trim();
                return a !== "" && !/\d/.test(a) && a === (await tileWord() || "").trim();
            }, 10000);
            check(same, `classic "${await right.textContent(`#text_value_${id}`)}" for ${id}, ` +
                        `the single-page GUI's tile "${await tileWord()}"`);
        }
        await dashboard.close();
    }
    check(scriptErrors.length === 0, `script errors in the classic GUI: ${scriptErrors.join("; ")}`);
    await page.close();
}

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-texts-", artifactDir);
    // The short-drop settings are shown enabled, so that their long labels are drawn as an operator sees them.
    writeSettings(settingsFile, webPort, streamPort,
                  "Backup file player enabled=1\nBackup short drops behavior on=1\n");
    const base = `http://127.0.0.1:${webPort}`;
    const decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${base}/`))) {
            return;
        }
        const browser = await launch();
        await checkHelpTexts(browser, base);
        await checkClassic(browser, base);
    }, () => finishDecoder(decoder, home));
}

runTest(main, "texts browser test passed");
