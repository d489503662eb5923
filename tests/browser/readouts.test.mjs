// What both GUIs show where the decoder has nothing to report, in a real browser against the real decoder
// fed by a real stream:
//   - with GPS synchronisation off, every GPS readout says so (no estimate of a lock that is never sought);
//   - the multicast interface shows "Automatic", the interface the decoder subscribes on, and offers no
//     empty entry; a settings file that holds the no-option number there loads as "Automatic";
//   - axe-core finds no serious or critical violation on the dashboard and a settings page in any skin;
//   - while the FM card is closed (the decoder switched off) and once it is
//     lost (its JACK server killed), the output spectrum and scope no longer show the last picture played:
//     they are emptied and say that nothing is being played, and they come back with the card.
//
// usage: node readouts.test.mjs <sonmarix-decoder> <sonmarix-streamgen> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium, playwright-core or axe-core).

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
    HAVE_JACK, JACK_CARD, SKIP, check, decoderHome, finishDecoder, guiConnected, httpStatus, inBrowser, pagesOfBothGuis,
    pooledJackName, requireBrowser, runTest, scrollIntoSight, sleep, startDecoder, startJackDummy, stopDecoder, stopJack, waitFor,
    walkClassicPages, webServerAnswers, writeAlsaConfig, writeSettings,
} from "./support.mjs";

const [decoderPath, streamgenPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !streamgenPath || !nodeModules || !artifactDir) {
    console.error("usage: node readouts.test.mjs <sonmarix-decoder> <sonmarix-streamgen> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");
const axePath = path.join(nodeModules, "axe-core", "axe.min.js");
if (!fs.existsSync(axePath)) {
    console.log(`SKIPPED: no axe-core in ${nodeModules} (run scripts/setup.sh)`);
    process.exit(SKIP);
}

const ID = {
    multicastNic: 7395, gpsSync: 6679, spectrum: 10251, scope: 10252, playingNow: 11715, decoderEnabled: 4646,
    // The seven GPS status texts.
    gpsTexts: [13025, 13027, 13029, 13031, 13032, 13033, 13034],
};
const GPS_OFF = "GPS sync is off";
const NOTHING_PLAYED = "Nothing is being played";
const SKINS = ["Default", "Dark", "Light", "High contrast"];
const NO_OPTION = -9999;

// --- the sound server -----------------------------------------------------------------------------------

const jackName = await pooledJackName();
const JACK_SERVER = jackName.name;

async function startJack(home) {
    if (!HAVE_JACK) {
        console.log("NOT CHECKED: no JACK server on this machine, so its card is not lost");
        return null;
    }
    return startJackDummy(JACK_SERVER, path.join(home, "jackd.txt"), "a");
}

// --- the single-page GUI --------------------------------------------------------------------------------

// What the single-page GUI wrote to its console as errors: Vue reports an error in a component's setup or
// rendering there, not as a page error, and the page then goes on showing what it showed before.
const consoleErrors = [];

// Returns whether the route's page opened; if not, says where the page stayed and what it logged, so that
// the checks after it are not read as the route page's.
async function openRoute(page, route) {
    await page.click(`#sx-nav a[href="${route}"]`);
    const opened = await waitFor(() => page.evaluate((r) => window.location.pathname === r &&
                                                          document.querySelector(".sx-page-title") !== null, route), 10000, 100);
    if (!opened) {
        const at = await page.evaluate(() => `${window.location.pathname} with the title ` +
                                             `"${document.querySelector(".sx-page-title")?.textContent ?? ""}"`);
        check(false, `a click on the menu entry ${route} left the page at ${at}; console errors: ` +
                     `${JSON.stringify(consoleErrors.slice(-5))}`);
    }
    return opened;
}

const replies = (page) => page.evaluate(() => (window.SonmarixLink ? window.SonmarixLink.state.replies : 0));
async function moreReplies(page, count) {
    const start = await replies(page);
    return waitFor(async () => (await replies(page)) >= start + count, 15000, 100);
}

async function seriousViolations(page) {
    if (!(await page.evaluate(() => !!window.axe))) {
        await page.addScriptTag({ path: axePath });
    }
    const violations = await page.evaluate(async () => {
        // The colours judged are those the page settles on: a button's colour change after the skin's
        // style applies is a transition, which a busy machine draws out (the transition's first colour,
        // the library's own, was once taken for the skin's).
        await Promise.race([Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))),
                            new Promise((resolve) => setTimeout(resolve, 10000))]);
        const result = await window.axe.run(document, { resultTypes: ["violations"] });
        return result.violations.map((v) => ({ id: v.id, impact: v.impact,
                                               nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
    });
    return violations.filter((v) => v.impact === "serious" || v.impact === "critical");
}

// A display's picture: how many painted pixels differ from the plot's background, outside the middle
// third (where a note may stand), and the pictures painted so far.
function displayPicture(id) {
    const canvas = document.getElementById(`display-${id}`);
    if (!canvas || !canvas.sonmarixView || canvas.width === 0) {
        return { painted: 0, traced: -1, note: "" };
    }
    const { width, height } = canvas;
    const data = canvas.getContext("2d").getImageData(0, 0, width, height).data;
    const background = canvas.sonmarixView.colours.background;
    const grid = canvas.sonmarixView.colours.grid;
    const words = new Uint32Array(data.buffer);
    let traced = 0;
    for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
            if (x > width / 3 && x < (2 * width) / 3) {
                continue;
            }
            const c = words[y * width + x];
            if (c !== background && c !== grid) {
                traced += 1;
            }
        }
    }
    const note = canvas.closest("figure").querySelector(".sx-plot-note");
    return { painted: canvas.sonmarixView.painted, traced, note: note ? note.textContent : "" };
}

// --- the classic GUI ------------------------------------------------------------------------------------

// Opens the classic settings page that holds the widget, walking the page tree; returns its frame.
const classicPageWith = (page, base, widgetId) => walkClassicPages(page, base, (right) =>
    right.evaluate((id) => document.getElementById(`external_${id}`) !== null || document.getElementById(String(id)) !== null,
                   widgetId));

// What the classic page shows of a widget: its text as rendered and, for a choice, its options.
function classicWidget(id) {
    const box = document.getElementById(`external_${id}`) || document.getElementById(String(id));
    const select = box && (box.tagName === "SELECT" ? box : box.querySelector("select"));
    return {
        text: box ? box.innerText : null,
        options: select ? [...select.options].map((o) => ({ value: o.value, text: o.text, selected: o.selected })) : null,
    };
}

// --- the test --------------------------------------------------------------------------------------------

async function checkMulticastInterface(page, classic, base, when) {
    if (!(await openRoute(page, "/qelv"))) {
        return;
    }
    await page.waitForSelector(`#w${ID.multicastNic}`, { timeout: 60000 });
    await moreReplies(page, 2);
    const modern = await page.evaluate((id) => {
        const select = document.getElementById(`w${id}`);
        return { options: [...select.options].map((o) => ({ value: o.value, text: o.text, disabled: o.disabled })),
                 chosen: select.options[select.selectedIndex]?.text ?? "" };
    }, ID.multicastNic);
    check(modern.chosen === "Automatic", `${when}: the single-page GUI's multicast interface shows "${modern.chosen}", ` +
          'not "Automatic", the interface the decoder subscribes on');
    check(modern.options.every((o) => o.text.trim() !== "" && o.text !== "(not set)" && o.value !== String(NO_OPTION)),
          `${when}: the single-page GUI offers an empty multicast interface entry: ${JSON.stringify(modern.options)}`);
    const right = await classicPageWith(classic, base, ID.multicastNic);
    if (check(right !== null, `${when}: no classic page shows the multicast interface`)) {
        const shown = await right.evaluate(classicWidget, ID.multicastNic);
        const chosen = (shown.options || []).find((o) => o.selected);
        check(chosen !== undefined && chosen.text === "Automatic",
              `${when}: the classic GUI's multicast interface shows ${JSON.stringify(chosen)}, not "Automatic"`);
        check(shown.options !== null && shown.options.every((o) => o.text.trim() !== "" && o.value !== String(NO_OPTION)),
              `${when}: the classic GUI offers an empty multicast interface entry: ${JSON.stringify(shown.options)}`);
    }
}

async function checkGpsReadouts(page, classic, base) {
    check(!(await page.evaluate((id) => window.SonmarixApp.store.widget(id).value, ID.gpsSync)),
          "GPS synchronisation is on in a decoder whose settings leave it off");
    const opened = await openRoute(page, "/qelv/gps");
    await moreReplies(page, 3);
    const texts = await page.evaluate((ids) => ids.map((id) => ({ id, ...(() => {
        const w = window.SonmarixApp.store.widget(id);
        return { label: w.label, value: w.valueText };
    })() })), ID.gpsTexts);
    check(texts.every((t) => t.value === GPS_OFF), `with GPS sync off the GPS readouts say ${JSON.stringify(texts)}`);
    if (opened) {
        // What the page shows, the values of its fields included.
        const bodyText = await page.evaluate(() => [document.querySelector(".sx-page").innerText,
            ...[...document.querySelectorAll(".sx-page input")].map((i) => i.value)].join("\n"));
        // The readout beside the lock lamp has no label of its own: the page names it after the lamp, and
        // not as a type.
        const lockLabel = texts.find((t) => t.id === 13034)?.label || "";
        check(lockLabel.startsWith("GPS lock") && !/\btype\b/.test(lockLabel), `the GPS lock readout is labelled "${lockLabel}"`);
        check(!/seconds remaining|Nothing to sync to|No sync\b|\d:\d\d:\d\d/.test(bodyText),
              `with GPS sync off the single-page GPS page shows readouts of a GPS output: ${JSON.stringify(bodyText)}`);
        check(bodyText.includes(GPS_OFF), `the single-page GPS page does not say "${GPS_OFF}": ${JSON.stringify(bodyText)}`);
    }
    const right = await classicPageWith(classic, base, ID.gpsTexts[ID.gpsTexts.length - 1]);
    if (check(right !== null, "no classic page shows the GPS lock readout")) {
        await sleep(1000);
        const shown = await right.evaluate((ids) => ids.map((id) => {
            const box = document.getElementById(`external_${id}`) || document.getElementById(String(id));
            return box ? [box.innerText, ...[...box.querySelectorAll("input")].map((i) => i.value)].join(" ").trim() : null;
        }), ID.gpsTexts);
        check(shown.every((t) => t !== null && t.includes(GPS_OFF)),
              `with GPS sync off the classic GPS readouts show ${JSON.stringify(shown)}`);
        await classic.screenshot({ path: path.join(artifactDir, "readouts_classic_gps.png") });
    }
}

async function checkSkins(page) {
    for (let skin = 0; skin < SKINS.length; skin++) {
        await page.evaluate((i) => localStorage.setItem("sonmarix-skin", String(i)), skin);
        for (const route of ["/", "/qelv"]) {
            await page.goto(`${page.url().split("/").slice(0, 3).join("/")}${route}`, { waitUntil: "load" });
            await page.waitForSelector(".sx-page-title", { timeout: 60000 });
            await moreReplies(page, 3);
            if (route === "/") {
                // The buttons whose colours the skins must set: "Dismiss all" under a notification, and the
                // scope's span buttons.
                check(await page.locator('[data-section="Notifications"] button:has-text("Dismiss all")').count() === 1,
                      `${SKINS[skin]}: the dashboard shows no "Dismiss all" to check`);
                check(await page.locator('button:has-text("Shorter span")').count() > 0,
                      `${SKINS[skin]}: the dashboard shows no "Shorter span" to check`);
            }
            const violations = await seriousViolations(page);
            check(violations.length === 0, `axe-core in the ${SKINS[skin]} skin on ${route}: ${JSON.stringify(violations)}`);
            await page.screenshot({ path: path.join(artifactDir, `readouts_skin_${skin}${route.replace(/\//g, "_")}.png`),
                                    fullPage: true });
        }
    }
    await page.evaluate(() => localStorage.setItem("sonmarix-skin", "0"));
}

// The classic page's spectrum: the number of colours outside the rows of the middle (where the note
// stands on a plate 20 px high); 1 when the picture is empty.
function classicColours(right) {
    return right.evaluate((id) => {
        const canvas = document.getElementById(String(id));
        if (!canvas || canvas.width === 0) {
            return -1;
        }
        const { width, height } = canvas;
        const data = canvas.getContext("2d").getImageData(0, 0, width, height).data;
        const colours = new Set();
        for (let y = 0; y < height; y++) {
            if (Math.abs(y - height / 2) <= 12) {
                continue;
            }
            for (let x = 0; x < width; x++) {
                const i = (y * width + x) * 4;
                colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
            }
        }
        return colours.size;
    }, ID.spectrum);
}

const cardState = (page) => page.evaluate((id) => Number(window.SonmarixApp.store.widget(id).numberText ||
                                                       window.SonmarixApp.store.widget(id).valueText), ID.playingNow);
const pictureOf = (page, id) => page.evaluate(displayPicture, id);

// Both displays show a trace and no note (the card plays), or no trace and the note (nothing is played).
async function displaysShow(page, playing, limitMs) {
    let ok = true;
    for (const id of [ID.spectrum, ID.scope]) {
        ok = await waitFor(async () => {
            await scrollIntoSight(page.locator(`#display-${id}`));
            const now = await pictureOf(page, id);
            return playing ? now.traced > 0 && now.note === "" : now.painted > 0 && now.traced === 0 && now.note === NOTHING_PLAYED;
        }, limitMs, 250) && ok;
    }
    return ok;
}

const describeDisplays = async (page) => JSON.stringify({ spectrum: await pictureOf(page, ID.spectrum),
                                                           scope: await pictureOf(page, ID.scope) });

// A card that never played fails the test, with what the decoder said of its sound library (a call that
// did not return in time, on a loaded machine, is followed by a new open once it has returned).
function notPlayed(page, home, card, state) {
    const log = fs.readFileSync(path.join(home, "stdout.txt"), "utf8").split("\n")
        .filter((line) => /[Ss]ound library call|[Ss]ound card|soundcard/.test(line)).slice(-12).join("\n");
    check(false, `${card} never played (state ${state}); the decoder's sound-card lines:\n${log}`);
}

// The switch takes a click only while the page has its connection.
async function clickEnableSwitch(page) {
    await waitFor(() => guiConnected(page), 60000, 250);
    await page.click(`label[for="w${ID.decoderEnabled}"]`);
}

// The decoder plays to its card and is switched off, which closes the card.
async function checkDisplaysWhileClosed(page, classic, base, home, card) {
    await page.goto(`${base}/`, { waitUntil: "load" });
    await page.waitForSelector(`#display-${ID.spectrum}`, { timeout: 60000 });
    if (!(await waitFor(async () => [1, 2].includes(await cardState(page)), 120000, 250))) {
        notPlayed(page, home, card, await cardState(page));
        return;
    }
    check(await displaysShow(page, true, 15000), `the displays show no trace (or a note) while the card plays: ${await describeDisplays(page)}`);
    const classicRight = await classicPageWith(classic, base, ID.spectrum);
    check(classicRight !== null && await waitFor(async () => (await classicColours(classicRight)) > 1, 10000, 250),
          "the classic spectrum shows no picture while the card plays");

    await clickEnableSwitch(page);
    await page.click('.sx-dialog [data-confirm="yes"]');
    check(await waitFor(async () => (await cardState(page)) === 0, 20000, 250),
          `the card state is ${await cardState(page)} with the decoder off, not "Not playing"`);
    check(await displaysShow(page, false, 10000),
          `with the decoder off (card closed) the displays show ${await describeDisplays(page)}`);
    await page.screenshot({ path: path.join(artifactDir, "readouts_card_closed.png"), fullPage: true });
    if (classicRight !== null) {
        check(await waitFor(async () => (await classicColours(classicRight)) === 1, 10000, 250),
              `the classic spectrum still shows a picture with the card closed (${await classicColours(classicRight)} colours)`);
        await classic.screenshot({ path: path.join(artifactDir, "readouts_classic_card_closed.png") });
    }
    // A reload (a fresh view) gets the empty picture too, not the last one played.
    await page.reload({ waitUntil: "load" });
    await page.waitForSelector(`#display-${ID.spectrum}`, { timeout: 60000 });
    check(await displaysShow(page, false, 10000),
          `after a reload with the card closed the displays show ${await describeDisplays(page)}`);

    await clickEnableSwitch(page);
    if (await waitFor(() => page.isVisible(".sx-dialog"), 2000)) {
        await page.click('.sx-dialog [data-confirm="yes"]');
    }
    check(await waitFor(async () => [1, 2].includes(await cardState(page)), 60000, 250),
          `the card did not play again with the decoder on (state ${await cardState(page)})`);
    check(await displaysShow(page, true, 15000), `the displays did not come back with the card: ${await describeDisplays(page)}`);
}

// The spectrum and the scope while the card plays (a trace, no note), and while it is lost (no trace, the note).
async function checkDisplaysWithoutCard(page, classic, base, jackRef, home) {
    await page.goto(`${base}/`, { waitUntil: "load" });
    await page.waitForSelector(`#display-${ID.spectrum}`, { timeout: 60000 });
    // A loaded machine can keep the sound library from listing the JACK card for a long while (the decoder
    // then logs that its calls did not return in time, and opens the card again once they have).
    if (!(await waitFor(async () => [1, 2].includes(await cardState(page)), 120000, 250))) {
        notPlayed(page, home, "the JACK card", await cardState(page));
        return;
    }
    check(await displaysShow(page, true, 15000), `the displays show no trace (or a note) while the card plays: ${await describeDisplays(page)}`);
    const classicRight = await classicPageWith(classic, base, ID.spectrum);

    jackRef.jack.kill("SIGKILL");
    await jackRef.jack.exited;
    jackRef.jack = null;
    check(await waitFor(async () => (await cardState(page)) === 3, 20000, 250),
          `the card state is ${await cardState(page)} after the sound server was killed, not "Sound card lost"`);
    check(await displaysShow(page, false, 10000), `while the card is lost the displays show ${await describeDisplays(page)}`);
    await page.screenshot({ path: path.join(artifactDir, "readouts_card_lost.png"), fullPage: true });
    if (check(classicRight !== null, "no classic page shows the FM output spectrum")) {
        check(await waitFor(async () => (await classicColours(classicRight)) === 1, 10000, 250),
              `the classic spectrum still shows a picture while the card is lost (${await classicColours(classicRight)} colours)`);
        await classic.screenshot({ path: path.join(artifactDir, "readouts_classic_card_lost.png") });
    }

    jackRef.jack = await startJack(home);
    if (check(jackRef.jack !== null, "the JACK server did not start again")) {
        check(await waitFor(async () => [1, 2].includes(await cardState(page)), 60000, 500),
              `the card did not play again (state ${await cardState(page)})`);
        check(await displaysShow(page, true, 15000), `the displays did not come back with the card: ${await describeDisplays(page)}`);
    }
}

// The settings text with key=value in the section, replacing the key's line there or adding one.
function setIniValue(text, section, key, value) {
    const lines = text.split("\n");
    let start = lines.findIndex((l) => l.trim() === `[${section}]`);
    if (start < 0) {
        lines.push(`[${section}]`);
        start = lines.length - 1;
    }
    let end = lines.findIndex((l, i) => i > start && l.startsWith("["));
    end = end < 0 ? lines.length : end;
    const at = lines.findIndex((l, i) => i > start && i < end && l.startsWith(`${key}=`));
    if (at >= 0) {
        lines[at] = `${key}=${value}`;
    } else {
        lines.splice(start + 1, 0, `${key}=${value}`);
    }
    return lines.join("\n");
}

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-readouts-", artifactDir);
    // The card is the JACK server's, or ALSA's null device on a machine without JACK.
    const jackRef = { jack: await startJack(home) };
    const withJack = jackRef.jack !== null;
    check(withJack || !HAVE_JACK, "the JACK server did not start");
    // A delay the decoder corrects on load: a notification, so that "Dismiss all" is there in every skin.
    writeSettings(settingsFile, webPort, streamPort,
                  "Delay=-5\n" + (withJack ? `[FM output sound card]\nDevice ID=${JACK_CARD}\n` : ""));
    const base = `http://127.0.0.1:${webPort}`;
    const alsaConfig = writeAlsaConfig(home, withJack);
    const start = () => startDecoder(decoderPath, home, { ALSA_CONFIG_PATH: alsaConfig, JACK_NO_START_SERVER: "1",
                                                           JACK_DEFAULT_SERVER: JACK_SERVER });
    let decoder = start();
    const streamgen = spawn(streamgenPath, ["--port", String(streamPort), "--tones", "1000,3000", "--seconds", "600"],
                            { stdio: "ignore" });
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${base}/`))) {
            return;
        }
        const { page, classic, errors } = await pagesOfBothGuis(await launch());
        page.on("console", (message) => {
            if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
                consoleErrors.push(message.text());
            }
        });
        await page.goto(`${base}/`, { waitUntil: "load" });
        await page.waitForSelector('[data-section="Stream"]', { timeout: 60000 });

        await checkDisplaysWhileClosed(page, classic, base, home, withJack ? "the JACK card" : "the null sound device");
        console.log("displays with the card closed checked");
        await checkGpsReadouts(page, classic, base);
        console.log("GPS readouts checked");
        await checkMulticastInterface(page, classic, base, "as started");
        console.log("multicast interface checked");
        await checkSkins(page);
        console.log("skins checked");

        // Again from a settings file that holds the no-option number as the interface.
        check(await stopDecoder(decoder) === 0, "the decoder did not end cleanly before its restart");
        const line = `Subscribe to multicast NIC=${NO_OPTION}`;
        let text = fs.readFileSync(settingsFile, "utf8");
        text = setIniValue(text, "Ardune Sonmarix Decoder", "Subscribe to multicast NIC", String(NO_OPTION));
        fs.writeFileSync(settingsFile, text);
        decoder = start();
        check(await waitFor(async () => (await httpStatus(`${base}/`)) === 200, 60000, 250), "the decoder did not start again");
        await page.goto(`${base}/`, { waitUntil: "load" });
        await page.waitForSelector('[data-section="Stream"]', { timeout: 60000 });
        await checkMulticastInterface(page, classic, base, `loaded from "${line}"`);
        if (jackRef.jack) {
            await checkDisplaysWithoutCard(page, classic, base, jackRef, home);
            console.log("displays with the card lost checked");
        }
        check(errors.length === 0, `script errors:\n  ${errors.join("\n  ")}`);
    }, async () => {
        streamgen.kill("SIGTERM");
        await finishDecoder(decoder, home, () => stopJack(jackRef.jack));
    });
}

runTest(main, "readouts browser test passed", () => jackName.release());
