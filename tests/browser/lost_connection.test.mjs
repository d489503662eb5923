// What both GUIs show while the decoder does not answer, and how the classic frames come back after a
// restart, in a real browser against the real decoder.
//
// Starts sonmarix-decoder with its own HOME (a settings file with a delay it corrects on load, so that
// the notification list holds an entry), opens the single-page GUI's dashboard and decoder page and the
// classic frames on the Security page, then freezes the decoder: the single-page GUI shows switches,
// choices and the notification list as unknown and takes no input on them, the classic page's bar covers
// none of its headings. After a thaw everything is live again. Then the decoder is stopped and started
// again: the classic frames load themselves anew and open the page that was open.
//
// usage: node lost_connection.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import path from "node:path";
import {
    check, decoderHome, finishDecoder, inBrowser, requireBrowser, runTest, startDecoder, stopDecoder, waitFor,
    webServerAnswers, writeSettings,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node lost_connection.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

// The decoder's page and its Security sub-page, by their page ids.
const DECODER_PAGE = 11030;
const SECURITY_PAGE = 11792;
// A frozen decoder is reported within about 2 s; a loaded machine gets more.
const LOST_LIMIT_MS = 10000;

// The single-page GUI's switches, choices and notification list as shown.
function modernState() {
    const notes = document.querySelector(".sx-notifications");
    return {
        header: document.querySelector(".sx-connection")?.textContent || "",
        switches: [...document.querySelectorAll('input[role="switch"]')].map((s) => ({
            id: s.id, checked: s.checked, unknown: s.indeterminate, disabled: s.disabled,
            text: s.closest(".sx-widget").textContent })),
        choices: [...document.querySelectorAll("select.form-select:not(#sx-skin-select)")].map((s) => ({
            id: s.id, disabled: s.disabled, shown: s.selectedIndex >= 0 ? s.options[s.selectedIndex].text : "" })),
        notes: notes === null ? null : {
            text: notes.textContent,
            entries: notes.querySelectorAll("li").length,
            liveButtons: [...notes.querySelectorAll("button")].filter((b) => !b.disabled).length,
        },
    };
}

const unknownSwitch = (s) => s.disabled && !s.checked && s.unknown && /No connection/.test(s.text);
const unknownChoice = (c) => c.disabled && c.shown === "No connection";

// In the classic settings frame: the bar's bottom and the top of each heading shown, at the top of the page.
function classicBar() {
    window.scrollTo(0, 0);
    const bar = document.getElementById("connection_lost");
    const headings = [...document.querySelectorAll(".hr-heading, .hr-separatorheading")]
        .filter((h) => h.getClientRects().length > 0 && getComputedStyle(h).visibility !== "hidden");
    return { bar: bar === null ? null : bar.getBoundingClientRect().bottom,
             headings: headings.map((h) => ({ text: h.textContent.trim(), top: h.getBoundingClientRect().top })) };
}

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-lost-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort, "Delay=-5\n");
    const base = `http://127.0.0.1:${webPort}`;

    let decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${base}/st`))) {
            return;
        }
        const browser = await launch();
        const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
        const errors = [];
        context.on("weberror", (error) => errors.push(error.error().message));

        // The decoder answers 503 "Server busy" while another request holds it too long, as on a machine
        // whose every core is busy: the dashboard's first two asks for its widget script and for its page
        // list get that answer, and the page still starts.
        const dashboard = await context.newPage();
        const busyAnswers = { "objects.js": 0, "layout.json": 0 };
        await dashboard.route(/\/(objects\.js|layout\.json)/, (route) => {
            const name = /objects\.js/.test(route.request().url()) ? "objects.js" : "layout.json";
            return busyAnswers[name]++ < 2
                ? route.fulfill({ status: 503, contentType: "text/html", body: "Server busy, try again" })
                : route.continue();
        });
        await dashboard.goto(`${base}/`, { waitUntil: "load" });
        const decoderPage = await context.newPage();
        await decoderPage.goto(`${base}/qelv`, { waitUntil: "load" });

        // The classic frames on the Security page, which holds the notification list. The first page's first
        // two asks for its widget table get "Server busy" too, and the page still starts.
        const classic = await context.newPage();
        let classicBusyAnswers = 0;
        await classic.route(/\/objects\.js/, (route) => (classicBusyAnswers++ < 2
            ? route.fulfill({ status: 503, contentType: "text/html", body: "Server busy, try again" })
            : route.continue()));
        await classic.goto(`${base}/st`, { waitUntil: "load" });
        const frame = (name) => classic.frames().find((f) => f.name() === name);
        const openClassicPage = async (id) => {
            const link = await waitFor(async () => !!frame("left") && (await frame("left").$(`a[href*="/left/${id}?"]`)) !== null, 60000);
            if (link) {
                await Promise.all([frame("left").waitForNavigation({ waitUntil: "load" }).catch(() => null),
                                   frame("left").click(`a[href*="/left/${id}?"]`)]);
            }
            return link;
        };
        const classicShows = (id) => waitFor(async () => {
            const right = frame("right");
            try {
                return !!right && right.url().includes(`/right/${id},`) &&
                    await right.evaluate(() => typeof SonmarixGui !== "undefined" && SonmarixGui.state.replies >= 2);
            } catch {
                return false;  // the frame is still navigating
            }
        }, 60000);
        if (!check(await openClassicPage(DECODER_PAGE) && await openClassicPage(SECURITY_PAGE), "no link to the Security page")) {
            // What the frames show instead: an error page, a busy answer or a page still loading.
            for (const f of classic.frames()) {
                const text = await f.evaluate(() => document.body?.innerText ?? "(no body)").catch((e) => `(${e.message})`);
                console.log(`frame "${f.name()}" ${f.url()}: ${text.slice(0, 300)}`);
            }
        }
        if (!check(await classicShows(SECURITY_PAGE), "the classic frames do not show the Security page")) {
            return;
        }

        const live = async (page) => /^Live/.test((await page.evaluate(modernState)).header);
        check(await waitFor(async () => await live(dashboard) && await live(decoderPage) &&
                                        (await dashboard.evaluate(modernState)).notes?.entries > 0, 20000),
              `the single-page GUI is not live with a notification: ${JSON.stringify(await dashboard.evaluate(modernState))}`);
        check(Object.values(busyAnswers).every((n) => n >= 3),
              `the dashboard did not ask again after "Server busy" (asks: ${JSON.stringify(busyAnswers)})`);
        check(classicBusyAnswers >= 3, `the classic page did not ask again after "Server busy" (asks: ${classicBusyAnswers})`);
        const before = await decoderPage.evaluate(modernState);
        check(before.switches.length > 0 && before.choices.length > 0 &&
              before.switches.every((s) => !s.unknown) && before.choices.every((c) => !unknownChoice(c)),
              `the decoder page shows no live switch and choice: ${JSON.stringify(before)}`);

        // --- the decoder freezes ---
        decoder.kill("SIGSTOP");
        const lost = await waitFor(async () => /lost/i.test((await dashboard.evaluate(modernState)).header) &&
                                               /lost/i.test((await decoderPage.evaluate(modernState)).header) &&
                                               (await frame("right").evaluate(classicBar)).bar !== null, LOST_LIMIT_MS, 100);
        if (check(lost, "the GUIs did not show that the frozen decoder does not answer")) {
            const board = await dashboard.evaluate(modernState);
            const page = await decoderPage.evaluate(modernState);
            const shownSwitches = [...board.switches, ...page.switches];
            check(shownSwitches.length > 0 && shownSwitches.every(unknownSwitch),
                  `switches keep a state or take input without a connection: ${JSON.stringify(shownSwitches)}`);
            check(page.choices.length > 0 && page.choices.every(unknownChoice),
                  `choices keep their choice or take input without a connection: ${JSON.stringify(page.choices)}`);
            check(board.notes !== null && board.notes.liveButtons === 0 && /No connection/.test(board.notes.text),
                  `the notification list looks current without a connection: ${JSON.stringify(board.notes)}`);
            // A display without a connection is a grey box: the marks of its plot go with the plot.
            const marksShown = await dashboard.evaluate(() => [...document.querySelectorAll(".sx-mark")]
                .filter((m) => getComputedStyle(m).visibility !== "hidden").map((m) => m.textContent));
            check(marksShown.length === 0, `a display without a connection still shows its marks: ${JSON.stringify(marksShown)}`);
            const bar = await frame("right").evaluate(classicBar);
            check(bar.headings.length > 0 && bar.headings.every((h) => h.top >= bar.bar),
                  `the classic page's connection bar (bottom ${bar.bar}) covers headings: ${JSON.stringify(bar.headings)}`);
            await dashboard.screenshot({ path: path.join(artifactDir, "lost_dashboard.png") });
            await decoderPage.screenshot({ path: path.join(artifactDir, "lost_decoder_page.png") });
            await classic.screenshot({ path: path.join(artifactDir, "lost_classic.png") });
        }
        decoder.kill("SIGCONT");
        check(await waitFor(async () => {
            const s = await decoderPage.evaluate(modernState);
            return /^Live/.test(s.header) && s.switches.every((w) => !w.unknown && !/No connection/.test(w.text)) &&
                s.choices.every((c) => !unknownChoice(c));
        }, 20000), `after the thaw the decoder page is not live: ${JSON.stringify(await decoderPage.evaluate(modernState))}`);
        check(await waitFor(async () => (await dashboard.evaluate(modernState)).notes?.liveButtons > 0, 10000),
              "after the thaw the notifications cannot be dismissed");

        // --- the decoder stops and starts again: the classic frames come back on the Security page ---
        await classic.evaluate(() => { window.sonmarixSamePage = true; });
        check(await stopDecoder(decoder) === 0, "the decoder did not end cleanly before its restart");
        decoder = startDecoder(decoderPath, home);
        check(await waitFor(async () => await classic.evaluate(() => window.sonmarixSamePage !== true).catch(() => false), 60000),
              "the classic frameset did not load itself anew after the restart");
        const reopened = await classicShows(SECURITY_PAGE);
        check(reopened, `after the restart the classic frames show ${frame("right")?.url()}, not the Security page`);
        if (reopened) {
            const keys = [frame("left").url(), frame("right").url()].map((u) => /\?(-?\d+)/.exec(u)?.[1]);
            check(keys[0] !== undefined && keys[0] === keys[1], `the frames name different sessions: ${JSON.stringify(keys)}`);
            check(await frame("left").evaluate((id) => {
                const link = document.querySelector(`a[href*="/left/${id}?"]`);
                return link !== null && /headerselected/.test(link.parentElement.style.backgroundImage);
            }, SECURITY_PAGE), "the index frame does not mark the Security page as the one shown");
        }
        check(errors.length === 0, `script errors:\n  ${errors.join("\n  ")}`);
    }, () => finishDecoder(decoder, home));
}

runTest(main, "lost connection browser test passed");
