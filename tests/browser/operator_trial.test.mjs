// An operator's trial of both GUIs in a real browser against the real decoder, with GPS sync on and no
// GPS receiver connected:
//   - a key typed into "New hash" with blanks around it, as a paste brings, and one mouse click on
//     "Activate hash" activate the key with no answer beside the box; a text that is not a key (32 digits
//     followed by more among them) is answered beside the box and in a notification in the decoder's
//     words, leaves the box, and a second press sends nothing; in the classic GUI the answer reads whole;
//   - the newest notification (the derived key's, after "Password to hash") is listed first in both GUIs,
//     with its line breaks, and says how the other ends get the whole key and when the settings file has it;
//   - the GPS readouts say what is missing instead of zero times and estimates, read-only states are lamps,
//     and the log names what is missing;
//   - the whitelist help shows each example on a line of its own;
//   - with the decoder off both GUIs show the states in the same words;
//   - the classic GUI asks for no file the decoder does not serve;
//   - switching the web interface off asks first, and a decoder started with it off says so in its log.
//
// usage: node operator_trial.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import fs from "node:fs";
import path from "node:path";
import {
    JACK_CARD, check, decoderHome, finishDecoder, guiConnected, httpStatus, inBrowser, pagesOfBothGuis, pooledJackName,
    requireBrowser, runTest, startDecoder, startJackDummy, stopDecoder, stopJack, waitFor, walkClassicPages,
    webServerAnswers, writeAlsaConfig,
} from "./support.mjs";

const ID = {
    whitelist: 4121, webEnabled: 524, decoderEnabled: 4646, activeKey: 5350, password: 11284, passwordApply: 11285,
    newKey: 11286, keyApply: 11287, streamStatus: 11714, playingNow: 11715, gpsLockLamp: 11771, nmeaLamp: 13024,
    gpsLockText: 13034, nmeaTime: 13025, nmeaDevice: 6759,
    // The GPS readouts of the classic GPS page's status.
    gpsTexts: [13025, 13027, 13029, 13031, 13032, 13033, 13034],
};
const NOTHING_CONNECTED = "No NMEA data, no pulses, no GPS time in the stream";
const KEY = "00112233445566778899aabbccdd7e5a";
const NOT_A_KEY = "0011223344x566778899aabbccdd7e5b";
const NOT_A_KEY_NOTE = "Not taken: character 11 is not a hexadecimal digit (0-9, a-f)";
// One digit more than a key, as a paste can bring: judged whole, never cut to a key.
const LONGER = `${KEY}0`;
const LONGER_NOTE = "Not taken: it has 33 hexadecimal digits, a key has 32";
const LONGER_LINE = "Failed to decode stream protection key: it has 33 hexadecimal digits, a key has 32";
// A key followed by more: no key, whatever follows.
const MORE_AFTER_KEY = [`${KEY}g`, `${KEY} x`];
const MORE_AFTER_NOTE = "Not taken: character 33 is not a hexadecimal digit (0-9, a-f)";
const MORE_AFTER_LINE = "Failed to decode stream protection key: character 33 is not a hexadecimal digit (0-9, a-f)";
// A key as a paste brings it, with blanks around it: the decoder leaves them out and takes the key.
const pasted = (key) => `  ${key} `;
const CLASSIC_KEY = "ffeeddccbbaa99887766554433225c3f";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node operator_trial.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

// The decoder plays to a card that takes samples in real time, as a station's does: a JACK server of the
// test's own with the dummy driver. ALSA's null device takes them as fast as they come, so its decoder keeps
// a core busy for nothing and starves the browsers beside it on a small machine; it stays the card only
// where there is no JACK.
const jackName = await pooledJackName();

async function openRoute(page, route) {
    await waitFor(() => guiConnected(page), 60000, 250);
    await page.click(`#sx-nav a[href="${route}"]`);
    return waitFor(() => page.evaluate((r) => window.location.pathname === r &&
                                             document.querySelector(".sx-page-title") !== null, route), 10000, 100);
}

// A text widget's value as the page holds it.
const valueOf = (page, id) => page.evaluate((i) => String(window.SonmarixApp.store.widget(i).value), id);
const logText = (home) => fs.readFileSync(path.join(home, "stdout.txt"), "utf8");
const linesWith = (home, text) => logText(home).split("\n").filter((l) => l.includes(text)).length;

// The entries of the single-page GUI's notification list, as shown.
const modernNotes = (page) => page.$$eval('[data-section="Notifications"] .sx-note-text', (list) => list.map((e) => e.innerText));

async function checkWhitelistHelp(page) {
    await openRoute(page, "/web-interface");
    const help = page.locator(`#w${ID.whitelist}`).locator("xpath=ancestor::div[contains(@class,'sx-widget')]").locator("details.sx-help");
    await help.waitFor({ timeout: 30000 });
    const text = await help.evaluate((d) => { d.open = true; return d.querySelector("p").innerText; });
    const lines = text.split("\n").map((l) => l.trim());
    for (const example of ["127.0.0.1:", "192.*.*.*:", "192.0.0.0/8:", "192/8:", "127.0.0.1, 192.168.100.101:"]) {
        check(lines.some((l) => l.startsWith(example)), `the whitelist help shows the example "${example}" on no line of its own: ${JSON.stringify(text)}`);
    }
    check(!/\baddres\b/.test(text), `the whitelist help misspells "address": ${JSON.stringify(text)}`);
}

// Types into a text box and clicks the button after it once with the mouse, as an operator does.
async function typeAndClick(page, fieldId, buttonId, text) {
    await page.fill(`#w${fieldId}`, "");
    await page.type(`#w${fieldId}`, text);
    const box = await page.locator(`button:has-text("${await page.evaluate((i) => window.SonmarixApp.store.widget(i).label, buttonId)}")`).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

async function checkKeyButtons(page, home) {
    await openRoute(page, "/qelv/security");
    await page.waitForSelector(`#w${ID.newKey}`, { timeout: 30000 });
    // As long as a key, but not hexadecimal: the page says beside the box why it was not taken, in the
    // decoder's words.
    const keyNote = () => page.evaluate((i) => {
        const note = document.getElementById(`w${i}-note`);
        return note !== null && note.closest(".sx-widget") === document.getElementById(`w${i}`).closest(".sx-widget")
            ? note.textContent : "";
    }, ID.newKey);
    const apply = page.locator(`button:has-text("${await page.evaluate((i) => window.SonmarixApp.store.widget(i).label, ID.keyApply)}")`);
    await typeAndClick(page, ID.newKey, ID.keyApply, NOT_A_KEY);
    check(await waitFor(async () => (await keyNote()) === NOT_A_KEY_NOTE, 10000),
          `a typed text that is not a key gets no answer beside its box: "${await keyNote()}"`);
    check(!(await valueOf(page, ID.activeKey)).includes(NOT_A_KEY.slice(-4)), "a text that is not a key was activated");
    // A pasted text one digit longer than a key: refused whole. It leaves the box, so the button goes off
    // and a second press sends nothing (the lines counted below show that it did not).
    const longerBefore = linesWith(home, LONGER_LINE);
    await page.fill(`#w${ID.newKey}`, LONGER);
    await apply.click();
    check(await waitFor(async () => linesWith(home, LONGER_LINE) === longerBefore + 1, 10000),
          `a press on "Activate hash" with ${LONGER.length} digits in the box is not refused in the log`);
    check(await waitFor(async () => (await keyNote()) === LONGER_NOTE, 10000),
          `a pasted text longer than a key gets "${await keyNote()}" beside its box`);
    check(await waitFor(() => apply.isDisabled(), 10000), `"Activate hash" stays on after a refusal with the box empty`);
    await apply.click({ force: true, timeout: 2000 }).catch(() => {});
    // A key followed by more: refused with the decoder's reason, beside the box.
    for (const text of MORE_AFTER_KEY) {
        const before = linesWith(home, MORE_AFTER_LINE);
        await page.fill(`#w${ID.newKey}`, text);
        check(await keyNote() === "", `the answer to the text before stays while a new one is typed: "${await keyNote()}"`);
        await apply.click();
        check(await waitFor(async () => linesWith(home, MORE_AFTER_LINE) === before + 1, 10000),
              `a key followed by ${JSON.stringify(text.slice(32))} is not refused in the log`);
        check(await waitFor(async () => (await keyNote()) === MORE_AFTER_NOTE, 10000),
              `a key followed by ${JSON.stringify(text.slice(32))} gets "${await keyNote()}" beside its box`);
    }
    check(linesWith(home, LONGER_LINE) === longerBefore + 1,
          `a press with the box emptied by a refusal sent the refused text again (${linesWith(home, LONGER_LINE) - longerBefore} refusals)`);
    check(!(await valueOf(page, ID.activeKey)).includes(KEY.slice(-4)), `a text longer than a key was cut and activated: "${await valueOf(page, ID.activeKey)}"`);
    // Typed with the blanks a paste brings, and one click: taken, and nothing red beside the box.
    await typeAndClick(page, ID.newKey, ID.keyApply, pasted(KEY));
    // Without a stream the activated key waits for its first packet, and "Active hash" says so.
    check(await waitFor(async () => (await valueOf(page, ID.activeKey)).includes(`next ****${KEY.slice(-4)} waiting`), 20000),
          `one click on "Activate hash" after typing did not activate the key: "Active hash" shows "${await valueOf(page, ID.activeKey)}"`);
    check(await keyNote() === "", `a taken key gets "${await keyNote()}" beside its box`);

    await typeAndClick(page, ID.password, ID.passwordApply, "station password");
    check(await waitFor(async () => (await valueOf(page, ID.activeKey)) !== "" &&
                                    !(await valueOf(page, ID.activeKey)).includes(KEY.slice(-4)), 20000),
          `one click on "Password to hash" after typing did not change the key: "${await valueOf(page, ID.activeKey)}"`);
}

// The notifications' times, as their texts begin, from the first listed to the last.
const timesOf = (notes) => notes.map((n) => n.slice(0, 19));
const newestFirst = (notes) => timesOf(notes).every((t, i, all) => i === 0 || all[i - 1] >= t);

async function checkNewestFirst(page, classic, base, home) {
    await openRoute(page, "/");
    const keyNote = (notes) => notes.find((n) => n.includes("New authentication key")) || "";
    check(await waitFor(async () => keyNote(await modernNotes(page)) !== "", 20000),
          `no notification of the derived key: ${JSON.stringify(await modernNotes(page))}`);
    const notes = await modernNotes(page);
    check(notes.length >= 3 && newestFirst(notes), `the single-page GUI does not list the newest notification first: ${JSON.stringify(notes)}`);
    const key = keyNote(notes);
    check(key.split("\n").length >= 2, `the single-page GUI runs the notification's lines together: ${JSON.stringify(key)}`);
    check(/same password/.test(key) && /settings file/.test(key) && !key.includes("Set this key"),
          `the key notification does not say how the other ends get the key: ${JSON.stringify(key)}`);
    // A key change is saved at once, not after the autosave's quiet period.
    check(/settings file as "Stream hash key" at once/.test(key),
          `the key notification does not say when the settings file has the key: ${JSON.stringify(key)}`);
    check(notes.some((n) => n.includes("Failed to decode stream protection key: character 11 is not a hexadecimal digit")),
          `no notification says why the typed text was not taken: ${JSON.stringify(notes)}`);

    const right = await classicPageWith(classic, base, () => document.querySelector(".errorlist") !== null);
    if (check(right !== null, "no classic page shows the notifications")) {
        const shown = () => right.$$eval(".errorlist-text", (list) => list.map((e) => e.innerText)).catch(() => []);
        check(await waitFor(async () => keyNote(await shown()) !== "", 10000), "the classic GUI shows no notification of the derived key");
        const classicNotes = await shown();
        check(classicNotes.length >= 3 && newestFirst(classicNotes),
              `the classic GUI does not list the newest notification first: ${JSON.stringify(classicNotes)}`);
        check(keyNote(classicNotes).split("\n").length >= 2,
              `the classic GUI runs the notification's lines together: ${JSON.stringify(keyNote(classicNotes))}`);
        // The notifications are on the Security page: a text typed there that is not a key is answered
        // beside its box, as in the single-page GUI.
        if (check(await right.$(`#string_${ID.newKey}`) !== null, "the classic page with the notifications has no key box")) {
            const press = (text) => right.fill(`#string_${ID.newKey}`, text)
                .then(() => right.click(`#external_${ID.keyApply} .box-text-button`));
            const classicKeyNote = () => right.evaluate((i) => document.getElementById(`keynote_${i}`)?.textContent || "", ID.newKey);
            const layout = async () => right.evaluate(keyNoteLayout, [ID.newKey, ID.keyApply]);
            await press(NOT_A_KEY);
            check(await waitFor(async () => (await classicKeyNote()) === NOT_A_KEY_NOTE, 10000),
                  `in the classic GUI a typed text that is not a key gets no answer beside its box: "${await classicKeyNote()}"`);
            const cut = await layout();
            check(cut === null, `in the classic GUI the answer beside the key box does not read whole: ${cut}`);
            await right.type(`#string_${ID.newKey}`, "0");
            check(await classicKeyNote() === "", `the classic GUI's answer stays once the box is typed into: "${await classicKeyNote()}"`);
            // Typed and pressed at once: refused by the decoder and answered here. The text leaves the box,
            // and a second press sends nothing (the lines counted below show that it did not).
            const longerBefore = linesWith(home, LONGER_LINE);
            await press(LONGER);
            check(await waitFor(async () => linesWith(home, LONGER_LINE) === longerBefore + 1, 10000),
                  `in the classic GUI a press with ${LONGER.length} digits typed is not refused in the log`);
            check(await waitFor(async () => (await classicKeyNote()) === LONGER_NOTE, 10000),
                  `in the classic GUI a text longer than a key gets "${await classicKeyNote()}" beside its box`);
            check(await right.inputValue(`#string_${ID.newKey}`) === "", "in the classic GUI a refused text stays in the box");
            await right.click(`#external_${ID.keyApply} .box-text-button`);
            for (const text of MORE_AFTER_KEY) {
                const before = linesWith(home, MORE_AFTER_LINE);
                await press(text);
                check(await waitFor(async () => linesWith(home, MORE_AFTER_LINE) === before + 1, 10000),
                      `in the classic GUI a key followed by ${JSON.stringify(text.slice(32))} is not refused in the log`);
                check(await waitFor(async () => (await classicKeyNote()) === MORE_AFTER_NOTE, 10000),
                      `in the classic GUI a key followed by ${JSON.stringify(text.slice(32))} gets "${await classicKeyNote()}" beside its box`);
            }
            const after = await layout();
            check(after === null, `in the classic GUI the answer beside the key box does not read whole: ${after}`);
            check(linesWith(home, LONGER_LINE) === longerBefore + 1,
                  `in the classic GUI a press with the box emptied by a refusal sent the refused text again (${linesWith(home, LONGER_LINE) - longerBefore} refusals)`);
            check(!(await valueOf(page, ID.activeKey)).includes(LONGER.slice(-5, -1)),
                  `the classic GUI's text longer than a key was cut and activated: "${await valueOf(page, ID.activeKey)}"`);
            // With the blanks a paste brings: taken, and nothing red beside the box. The page's own
            // "Active hash" says so.
            const activeKey = () => right.evaluate((i) => document.getElementById(`string_${i}`)?.textContent || "", ID.activeKey);
            await press(pasted(CLASSIC_KEY));
            check(await waitFor(async () => (await activeKey()).includes(`next ****${CLASSIC_KEY.slice(-4)} waiting`), 20000),
                  `in the classic GUI a key with blanks around it was not activated: "Active hash" shows "${await activeKey()}"`);
            check(await classicKeyNote() === "", `in the classic GUI a taken key gets "${await classicKeyNote()}" beside its box`);
        }
    }
}

async function checkGps(page, home) {
    await openRoute(page, "/qelv/gps");
    await page.waitForSelector(`#sx-nav`, { timeout: 30000 });
    const texts = async () => page.evaluate((ids) => ids.map((i) => String(window.SonmarixApp.store.widget(i).value)),
                                            [ID.gpsLockText, ID.nmeaTime]);
    check(await waitFor(async () => (await texts())[0] === NOTHING_CONNECTED, 20000),
          `with nothing connected the GPS lock details say ${JSON.stringify(await texts())}`);
    const body = await page.evaluate(() => document.querySelector(".sx-page").innerText);
    check(body.includes("No NMEA data") && body.includes("No GPS time in the stream"),
          `with nothing connected the GPS page does not say what is missing: ${JSON.stringify(body)}`);
    check(!/seconds remaining|\b0:00:00\b/.test(body), `the GPS page shows what is not known: ${JSON.stringify(body)}`);
    const chosen = await page.$eval(`select#w${ID.nmeaDevice}`, (s) => s.options[s.selectedIndex]?.text || "");
    const switches = await page.evaluate((ids) => ids.filter((i) => document.querySelector(`input#w${i}[role="switch"]`) !== null),
                                         [ID.gpsLockLamp, ID.nmeaLamp]);
    check(switches.length === 0, `the GPS states ${JSON.stringify(switches)} are drawn as switches, not lamps`);
    await page.screenshot({ path: path.join(artifactDir, "operator_trial_gps.png"), fullPage: true });

    await openRoute(page, "/");
    await page.waitForSelector('[data-section="GPS"]', { timeout: 30000 });
    const gpsCard = await page.$eval('[data-section="GPS"]', (e) => e.innerText);
    check(!/(^|\n)Text(\n|$)/.test(gpsCard) && !/seconds remaining/.test(gpsCard),
          `the dashboard's GPS card shows ${JSON.stringify(gpsCard)}`);
    check(/No NMEA device to open: choose one at "GPS NMEA device"/.test(logText(home)),
          "the log does not say that no NMEA device is set");
    // The choice the message names is the one chosen, by the label the page shows for it.
    check(logText(home).includes(`or choose "${chosen}" there`),
          `the no-device message does not name the choice "${chosen}" the single-page GUI shows`);
    check(!/Failed to open NMEA device :/.test(logText(home)), "the log reports an open of a nameless NMEA device");
}

// Opens the classic settings page on which `has` holds, walking the page tree (all of it when `has` is
// null); returns its frame.
const classicPageWith = (page, base, has) =>
    walkClassicPages(page, base, (right) => has !== null && right.evaluate(has).catch(() => false));

async function checkClassicFiles(classic, base) {
    const missing = new Set();
    const onResponse = (response) => {
        if (response.status() === 404) {
            missing.add(new URL(response.url()).pathname);
        }
    };
    classic.on("response", onResponse);
    await classicPageWith(classic, base, null);
    // A collapsible heading's picture changes when it is closed and opened again.
    const right = classic.frames().find((f) => f.name() === "right");
    classic.off("response", onResponse);
    check(missing.size === 0, `the classic GUI asked for files the decoder does not have: ${[...missing].join(", ")}`);
    check(right !== undefined, "the classic GUI shows no settings frame");
    for (const file of ["/files/white.html", "/image/web__widget_closed.png", "/image/web__widget_opened.png"]) {
        check(await httpStatus(`${base}${file}`) === 200, `${file} is not served`);
    }
}

// In the classic settings frame: what keeps the answer beside the key box from reading whole (null when
// nothing does): cut by its own box, lying outside it, or covered by the button's box below.
function keyNoteLayout([boxId, buttonId]) {
    const note = document.getElementById(`keynote_${boxId}`);
    const box = note?.closest(".box, .box-half");
    const button = document.getElementById(`external_${buttonId}`)?.closest(".box, .box-half");
    if (!note || !box || !button) {
        return "the key box, its answer or the button is not on the page";
    }
    const n = note.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    const k = button.getBoundingClientRect();
    const at = (r) => `${r.left.toFixed(0)},${r.top.toFixed(0)} to ${r.right.toFixed(0)},${r.bottom.toFixed(0)}`;
    const covering = document.elementFromPoint(n.left + n.width / 2, n.top + n.height / 2);
    if (note.scrollWidth > note.clientWidth + 1 || note.scrollHeight > note.clientHeight + 1) {
        return `the answer takes ${note.scrollWidth} x ${note.scrollHeight} px, shown ${note.clientWidth} x ${note.clientHeight} px`;
    }
    if (n.bottom > b.bottom + 0.5 || n.right > b.right + 0.5 || n.top < b.top - 0.5) {
        return `the answer at ${at(n)} lies outside its box at ${at(b)}`;
    }
    if (n.bottom > k.top + 0.5 && n.top < k.bottom - 0.5) {
        return `the answer at ${at(n)} lies under the button's box at ${at(k)}`;
    }
    return covering === note || note.contains(covering) ? null : `the answer is covered by ${covering?.outerHTML.slice(0, 120)}`;
}

// In the classic settings frame: the GPS readouts whose text is not shown whole within its box.
function cutReadouts(ids) {
    return ids.map((id) => {
        const e = document.getElementById(`string_${id}`);
        const box = e?.closest(".box, .box-half");
        if (!e || !box) {
            return `${id}: not on the page`;
        }
        const text = e.tagName === "INPUT" ? e.value : e.textContent;
        const r = e.getBoundingClientRect();
        const b = box.getBoundingClientRect();
        const cut = e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1 ||
            r.right > b.right + 0.5 || r.bottom > b.bottom + 0.5;
        return cut ? `${id}: "${text}" takes ${e.scrollWidth} x ${e.scrollHeight} px, shown ${e.clientWidth} x ` +
            `${e.clientHeight} px, to ${r.right.toFixed(0)}, ${r.bottom.toFixed(0)} in a box to ${b.right.toFixed(0)}, ` +
            `${b.bottom.toFixed(0)}` : null;
    }).filter((problem) => problem !== null);
}

// The classic GPS page: every readout shows its whole text within its box (the longest are the lock
// details with nothing connected and the resampling state), and the no-device message names the choice
// by the label the page shows for it.
async function checkClassicGps(classic, base, home) {
    const right = await classicPageWith(classic, base, () => document.getElementById("string_13034") !== null);
    if (!check(right !== null, "no classic page shows the GPS lock details")) {
        return;
    }
    const lockText = () => right.evaluate(() => document.getElementById("string_13034")?.textContent ||
                                                document.getElementById("string_13034")?.value || "");
    check(await waitFor(async () => (await lockText()) === NOTHING_CONNECTED, 20000),
          `with nothing connected the classic GPS lock details say "${await lockText()}"`);
    const cut = await right.evaluate(cutReadouts, ID.gpsTexts);
    check(cut.length === 0, `classic GPS readouts cut off by their boxes:\n  ${cut.join("\n  ")}`);
    const chosen = await right.evaluate((id) => {
        const s = document.getElementById(`slider_${id}`);
        return s ? s.options[s.selectedIndex]?.text || "" : "";
    }, ID.nmeaDevice);
    check(logText(home).includes(`or choose "${chosen}" there`),
          `the no-device message does not name the choice "${chosen}" the classic GUI shows`);
    await classic.screenshot({ path: path.join(artifactDir, "operator_trial_classic_gps.png") });
}

async function checkDecoderOffWords(page, classic, base) {
    await openRoute(page, "/");
    await page.click(`label[for="w${ID.decoderEnabled}"]`);
    await page.click('.sx-dialog [data-confirm="yes"]');
    const tiles = () => page.$$eval(".sx-tile-value", (list) => list.map((e) => e.textContent));
    check(await waitFor(async () => (await tiles()).length >= 2 && (await tiles()).every((t) => t === "Decoder off"), 20000),
          `with the decoder off the tiles say ${JSON.stringify(await tiles())}`);
    const right = await classicPageWith(classic, base, () => document.getElementById("text_value_11714") !== null);
    if (check(right !== null, "no classic page shows the stream state")) {
        const words = () => right.evaluate((ids) => ids.map((i) => document.getElementById(`text_value_${i}`)?.textContent), [ID.streamStatus, ID.playingNow]);
        check(await waitFor(async () => (await words()).every((t) => t === "Decoder off"), 10000),
              `with the decoder off the classic GUI says ${JSON.stringify(await words())} where the single-page GUI says "Decoder off"`);
    }
    await page.click(`label[for="w${ID.decoderEnabled}"]`);
    if (await waitFor(() => page.isVisible(".sx-dialog"), 2000)) {
        await page.click('.sx-dialog [data-confirm="yes"]');
    }
}

async function checkWebSwitchAsks(page) {
    await openRoute(page, "/web-interface");
    await page.click(`label[for="w${ID.webEnabled}"]`);
    const asked = await waitFor(() => page.isVisible(".sx-dialog"), 5000);
    if (check(asked, 'one click on "Enable web interface" switched the web interface off without asking')) {
        const question = await page.$eval(".sx-dialog", (d) => d.innerText);
        check(/next start/.test(question) && /Enable web interface=1/.test(question),
              `the question does not say what switching off does and what turns it on: ${JSON.stringify(question)}`);
        await page.click('.sx-dialog button:has-text("Cancel")');
    }
    check(await waitFor(() => page.evaluate((i) => window.SonmarixApp.store.widget(i).value === 1 &&
                                                  document.getElementById(`w${i}`).checked, ID.webEnabled), 5000),
          "after answering no the web interface switch is off");
}

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-operator-", artifactDir);
    const jack = await startJackDummy(jackName.name, path.join(home, "jackd.txt"));
    // GPS sync on, "Other input" with no name: no NMEA device. A delay the decoder corrects on load raises
    // a notification before the test's own.
    const settings = (webOn) => fs.writeFileSync(settingsFile,
        `[Web interface]\nEnable web interface=${webOn ? 1 : 0}\nPort=${webPort}\n` +
        `[Ardune Sonmarix Decoder]\nArdune Sonmarix Port=${streamPort}\nDelay=-5\nEnable GPS synchronization=1\n` +
        "Ardune Sonmarix GPS NMEA device=-1\nArdune Sonmarix GPS NMEA device name=\n" +
        (jack ? `[FM output sound card]\nDevice ID=${JACK_CARD}\n` : ""), { mode: 0o600 });
    settings(true);
    const alsaConfig = writeAlsaConfig(home, jack !== null);
    const start = () => startDecoder(decoderPath, home, { ALSA_CONFIG_PATH: alsaConfig, JACK_NO_START_SERVER: "1",
                                                           JACK_DEFAULT_SERVER: jackName.name });
    const base = `http://127.0.0.1:${webPort}`;
    let decoder = start();
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${base}/`))) {
            return;
        }
        const { page, classic, errors } = await pagesOfBothGuis(await launch());
        await page.goto(`${base}/`, { waitUntil: "load" });
        await page.waitForSelector("#sx-nav", { timeout: 60000 });

        await checkClassicFiles(classic, base);
        console.log("classic files checked");
        await checkWhitelistHelp(page);
        console.log("whitelist help checked");
        await checkKeyButtons(page, home);
        console.log("key buttons checked");
        await checkNewestFirst(page, classic, base, home);
        console.log("notification order checked");
        await checkGps(page, home);
        await checkClassicGps(classic, base, home);
        console.log("GPS readouts checked");
        await checkDecoderOffWords(page, classic, base);
        console.log("decoder-off words checked");
        await checkWebSwitchAsks(page);
        console.log("web interface switch checked");
        check(errors.length === 0, `script errors:\n  ${errors.join("\n  ")}`);

        // Started with the web interface off: the log says so and names the setting.
        check(await stopDecoder(decoder) === 0, "the decoder did not end cleanly before its restart");
        settings(false);
        decoder = start();
        check(await waitFor(() => /The web interface is off: nothing listens on port \d+\. "Enable web interface=1"/.test(logText(home)), 60000, 250),
              "a decoder started with the web interface off does not say so in its log");
    }, () => finishDecoder(decoder, home, () => stopJack(jack)));
}

runTest(main, "operator trial browser test passed", () => jackName.release());
