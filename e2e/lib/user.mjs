// What a user does on the real page, shared by the flows of its tabs: connect from the header, open
// a tab, read the log drawer and the toasts; and what a flow reads of the motor's frames.

/** Picks the motor's port in the header and connects it; resolves with the back end's record. */
export async function connectFromHeader(h, motor) {
  const { page } = h;
  await page.locator('.bar select').selectOption(motor.path);
  await page.locator('.bar').getByRole('button', { name: '接続', exact: true }).click();
  await page.locator('.bar').getByRole('button', { name: '切断', exact: true }).waitFor();
  const [call] = h.commands('connect').filter((c) => c.args.port === motor.path).slice(-1);
  return call.value;
}

/** Shows a tab by its button in the tab bar; resolves with the locator of its page. */
export async function openTab(page, id) {
  await page.locator(`#tab-${id}`).click();
  const shown = page.locator(`#page-${id}`);
  await shown.waitFor({ state: 'visible' });
  return shown;
}

/** The log drawer's entries as "level text", oldest first. */
export async function logEntries(page) {
  await page.locator('.tabs-log').click();
  const entries = await page
    .locator('.drawer-list .log-item')
    .evaluateAll((items) =>
      items
        .map((i) => `${i.querySelector('.log-level').classList[1]} ${i.querySelector('.log-text').firstChild.textContent}`)
        .reverse(),
    );
  await page.locator('.drawer-close').click();
  return entries;
}

/** The toast of this level whose title holds the text; waits for it. */
export async function toast(page, level, title) {
  const found = page.locator(`.toast-${level}`, { has: page.locator('strong', { hasText: title }) });
  await found.first().waitFor();
  return found.first();
}

/** The frames of these command codes ("1E", "41") received since the mark, in order. */
export function framesOf(motor, since, codes) {
  return motor
    .frames()
    .slice(since)
    .map((f) => f.rx)
    .filter((rx) => codes.includes(rx.slice(0, 2)));
}

/** The index of the first frame since the mark that is exactly `rx`, counted from the mark; -1 if none. */
export function indexOfFrame(motor, since, rx) {
  return motor
    .frames()
    .slice(since)
    .findIndex((f) => f.rx === rx);
}
