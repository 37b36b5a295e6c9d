// Numbers typed the way people type them, one key at a time, into each kind of number field of the
// page: the step editor's fields (bounded, unbounded, whole numbers), the repeat count of the task
// editor, the settings form and the trial run. What the field holds, and what the page says about it,
// must be the number typed (or what the field's rule makes of it), never a rewrite of a partial text.

import userEvent from '@testing-library/user-event';
import { act, useState, type ReactElement } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { connect } from '../../src/api';
import type { MotorSettings, Step } from '../../src/api/types';
import { onOperation } from '../../src/shared/operationLog';
import { INVALID_TEXT } from '../../src/tabs/settings/settingsModel';
import { SettingsTab } from '../../src/tabs/settings/SettingsTab';
import { TuneTestPanel } from '../../src/tabs/settings/TuneTestPanel';
import { StepEditor } from '../../src/tabs/tasks/StepEditor';
import { TaskEditorTab } from '../../src/tabs/tasks/TaskEditorTab';
import { stepSummary } from '../../src/tabs/tasks/summary';
import { installFakeShell, removeFakeShell, type FakeShell } from '../support/fakeShell';
import { mount, type Mounted } from '../support/mount';
import { harness, type TabHarness } from '../support/tabPage';
import { motorSettings } from '../tabs/settings/fixtures';

vi.mock('uplot', async () => ({ default: (await import('../support/stubPlot')).StubPlot }));

/** What is typed into each field, key by key (the empty text: the field is cleared). */
const TYPED = ['0.05', '1.05', '90.05', '-0.5', '12.', '1e3', ''] as const;

let view: Mounted | undefined;
let tab: TabHarness | undefined;

afterEach(() => {
  view?.unmount();
  view = undefined;
  tab?.unmount();
  tab = undefined;
});

/** Clears the input and types the text one key at a time, as a user does. */
async function typeKeys(input: HTMLInputElement, text: string): Promise<void> {
  const user = userEvent.setup();
  await act(async () => {
    await user.clear(input);
    if (text !== '') await user.type(input, text);
  });
}

function inputLabelled(container: HTMLElement, labelSelector: string, label: string): HTMLInputElement {
  const found = [...container.querySelectorAll('label')].find(
    (l) => l.querySelector(labelSelector)?.textContent === label,
  );
  const input = found?.querySelector('input');
  if (!input) throw new Error(`no number field ${label}`);
  return input;
}

describe('the step editor', () => {
  /** Mounts the editor on a step; answers a getter of the step it holds now. */
  function edit(step: Step): () => Step {
    let current = step;
    function Harness(): ReactElement {
      const [held, setHeld] = useState<Step>(step);
      current = held;
      return <StepEditor step={held} onChange={setHeld} />;
    }
    view = mount(<Harness />);
    return () => current;
  }

  // Per field: the step, the field, the key it stores, and per typed text the number held and the
  // card's summary. Bounds and whole numbers are the field's own rules.
  const cases: [string, Step, string, string, number[], string[]][] = [
    ['speed (0 to 10000 rpm)', { type: 'speed', rpm: 10 }, '回転数', 'rpm',
      [0.05, 1.05, 90.05, 0, 12, 1000, NaN],
      ['0.05 rpm', '1.05 rpm', '90.05 rpm', '0 rpm', '12 rpm', '1,000 rpm', 'NaN rpm']],
    ['angle of a move (no bounds)', { type: 'move', relative: false, deg: 90, wait: true, led: null }, '角度', 'deg',
      [0.05, 1.05, 90.05, -0.5, 12, 1000, NaN],
      ['原点から 0.05°・到着まで待つ', '原点から 1.05°・到着まで待つ', '原点から 90.05°・到着まで待つ',
        '原点から -0.5°・到着まで待つ', '原点から 12°・到着まで待つ', '原点から 1,000°・到着まで待つ',
        '原点から NaN°・到着まで待つ']],
    ['origin angle (no bounds)', { type: 'presetPosition', deg: 0 }, '今の位置を', 'deg',
      [0.05, 1.05, 90.05, -0.5, 12, 1000, NaN],
      ['今の位置を 0.05° とする', '今の位置を 1.05° とする', '今の位置を 90.05° とする', '今の位置を -0.5° とする',
        '今の位置を 12° とする', '今の位置を 1,000° とする', '今の位置を NaN° とする']],
    ['acceleration (from 0)', { type: 'acc', value: 10 }, '値', 'value',
      [0.05, 1.05, 90.05, 0, 12, 1000, NaN],
      ['0.05 rad/s²', '1.05 rad/s²', '90.05 rad/s²', '0 rad/s²', '12 rad/s²', '1,000 rad/s²', 'NaN rad/s²']],
    ['torque limit (0 to 10 N·m)', { type: 'maxTorque', nm: 0.3 }, '最大トルク', 'nm',
      [0.05, 1.05, 10, 0, 10, 10, NaN],
      ['0.05 N·m', '1.05 N·m', '10 N·m', '0 N·m', '10 N·m', '10 N·m', 'NaN N·m']],
    ['wait (whole ms)', { type: 'wait', ms: 5000 }, '待ち時間', 'ms',
      [0, 1, 90, 0, 12, 1000, NaN],
      ['0 ms', '1 ms', '90 ms', '0 ms', '12 ms', '1 秒', 'NaN ms']],
  ];

  describe.each(cases)('%s', (_name, step, label, key, held, summaries) => {
    it.each(TYPED.map((text, i) => [text, held[i]!, summaries[i]!] as const))(
      'typing "%s" holds %s',
      async (text, number, summary) => {
        const current = edit(step);
        const input = inputLabelled(view!.container, '.tc-field-label', label);
        await typeKeys(input, text);
        const value = (current() as unknown as Record<string, number>)[key]!;
        if (Number.isNaN(number)) expect(value).toBeNaN();
        else expect(value).toBe(number);
        expect(stepSummary(current())).toBe(summary);
        // While the user is in the field it shows a text that reads as the number held; leaving it
        // shows the number the field holds.
        if (text !== '' && Number(text) === number) expect(Number(input.value)).toBe(number);
        await act(async () => {
          await userEvent.setup().tab();
        });
        if (Number.isNaN(number)) expect(input.value).toBe('');
        else expect(Number(input.value)).toBe(number);
      },
    );
  });
});

describe('the repeat count of the task editor', () => {
  // Whole numbers from 0; empty means 0 (endless), and so does the text shown after the field.
  it.each([
    ['0.05', 0, '（無限）'],
    ['1.05', 1, ''],
    ['90.05', 90, ''],
    ['-0.5', 0, '（無限）'],
    ['12.', 12, ''],
    ['1e3', 1000, ''],
    ['', 0, '（無限）'],
  ] as const)('typing "%s" plays %s times', async (text, count, note) => {
    tab = harness(<TaskEditorTab visible />, { connected: true });
    tab.answers.set('taskset_list', { ok: [] });
    tab.answers.set('taskset_play', { ok: null });
    await tab.settle();
    const input = tab.view.get<HTMLInputElement>('.te-repeat input');
    await typeKeys(input, text);
    expect(tab.view.get('.te-repeat').textContent).toBe(`回数${note}`);
    tab.view.click(tab.view.button('3. 再生'));
    await tab.settle();
    expect(tab.shell.callsOf('taskset_play').at(-1)?.args).toEqual({ index: 0, repeat: count });
  });
});

describe('an angle the motor cannot take', () => {
  it.each([
    ['原点設定', '今の位置を'],
    ['位置', '角度'],
  ])('typed into %s, marks the card and blocks the test run as an empty field does', async (tile, label) => {
    tab = harness(<TaskEditorTab visible />, { connected: true });
    tab.answers.set('taskset_list', { ok: [] });
    await tab.settle();
    const tileButton = [...tab.view.container.querySelectorAll<HTMLButtonElement>('.tc-tile')].find(
      (b) => b.querySelector('.tc-tile-label')?.textContent === tile,
    );
    tab.view.click(tileButton!);
    await tab.settle();
    const input = inputLabelled(tab.view.container, '.tc-field-label', label);
    await typeKeys(input, '1e39');
    expect(tab.view.get('.tc-flag').textContent).toBe('要修正');
    expect(tab.view.container.textContent).toContain('数値が大きすぎて、モーターに送れません。');
    const test = tab.view.button('1. テスト実行');
    expect(test.disabled).toBe(true);
    expect(test.title).toBe('数値が入力されていないタスクがあります（赤い表示）');
    await typeKeys(input, '1e3');
    expect(tab.view.container.querySelector('.tc-flag.error')).toBeNull();
    expect(tab.view.button('1. テスト実行').disabled).toBe(false);
  });
});

describe('the settings form', () => {
  let operations: string[] = [];
  let stopListening: () => void = () => {};

  afterEach(() => stopListening());

  async function openForm(subTabLabel: string): Promise<void> {
    tab = harness(<SettingsTab />);
    tab.answers.set('settings_read', { ok: motorSettings() });
    tab.answers.set('settings_apply', (args) => ({ ok: args.settings }));
    tab.answers.set('radio_read', { ok: { radioUse: 'bluetooth', key: '', role: 'other' } });
    tab.answers.set('safety_read', { ok: { resetOnBleDisconnect: true } });
    tab.frame({ connected: true });
    await tab.settle();
    const subTab = [...tab.view.container.querySelectorAll<HTMLButtonElement>('.set-subtabs button')].find(
      (b) => b.textContent === subTabLabel,
    );
    tab.view.click(subTab!);
    operations = [];
    stopListening = onOperation((entry) => operations.push(entry));
  }

  const tryButton = (): HTMLButtonElement =>
    [...tab!.view.container.querySelectorAll<HTMLButtonElement>('.set-split button')].find(
      (b) => b.textContent === '試す',
    )!;

  // A decimal field takes any number from 0; a time field only whole numbers. null: marked invalid,
  // nothing can be tried.
  const cases: [string, string, string, keyof MotorSettings, number, (number | null)[]][] = [
    ['a decimal', '速度・加減速', '最大トルク', 'maxTorque', 10, [0.05, 1.05, 90.05, null, 12, 1000, null]],
    ['a time in ms', '位置決め', '到達判定の時間', 'arrivalTimeMs', 200, [null, null, null, null, 12, 1000, null]],
  ];
  describe.each(cases)('%s field', (_kind, subTab, label, key, before, held) => {
    it.each(TYPED.map((text, i) => [text, held[i]!] as const))('typing "%s" holds %s', async (text, number) => {
      await openForm(subTab);
      const input = inputLabelled(tab!.view.container, '.set-label', label);
      await typeKeys(input, text);
      if (number === null) {
        expect(input.getAttribute('aria-invalid')).toBe('true');
        expect(tab!.view.get('.set-status').textContent).toBe(INVALID_TEXT);
        expect(tryButton().disabled).toBe(true);
        return;
      }
      expect(input.getAttribute('aria-invalid')).toBe('false');
      tab!.view.click(tryButton());
      await tab!.settle();
      const sent = tab!.shell.callsOf('settings_apply').at(-1)?.args.settings as MotorSettings;
      expect(sent[key]).toBe(number);
      expect(operations).toEqual([`設定を試す: ${label} ${before} → ${number}`]);
    });
  });

  it('marks a number beyond what the motor holds (1e40) as invalid and tries nothing', async () => {
    await openForm('速度・加減速');
    const input = inputLabelled(tab!.view.container, '.set-label', '最大トルク');
    await typeKeys(input, '1e40');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(tab!.view.get('.set-status').textContent).toBe(INVALID_TEXT);
    expect(tryButton().disabled).toBe(true);
  });
});

describe('the trial run', () => {
  const MOTOR = '/dev/pts/7';
  let shell: FakeShell;

  afterEach(() => removeFakeShell());

  async function showPanel(kind: 'position' | 'speed'): Promise<void> {
    shell = installFakeShell();
    shell.autoReply = (cmd) => (cmd === 'connect' ? JSON.stringify({ ok: { id: MOTOR } }) : undefined);
    await connect(MOTOR);
    shell.autoReply = (cmd) => (cmd === 'motor' ? JSON.stringify({ ok: null }) : undefined);
    view = mount(
      <TuneTestPanel kind={kind} motorKey={MOTOR} motorEnabled={null} connected waits={null} beforeRun={async () => true} arrivalToleranceDeg={0.5}
        arrivalTimeMs={200} onError={() => {}} />,
    );
    act(() => shell.emit('zt://measure', { motor: MOTOR, samples: [{ t: 0, pos: 0, vel: 0, trq: 0 }] }));
  }

  async function runWith(buttonText: string): Promise<unknown> {
    await act(async () => {
      view!.click(view!.button(buttonText));
      await Promise.resolve();
    });
    return shell.callsOf('motor')[0]?.args.actions;
  }

  // An amount is taken as its absolute value up to the trial's largest; 0 or nothing gives the default.
  it.each([
    ['0.05', 0.05], ['1.05', 1.05], ['90.05', 90.05], ['-0.5', 0.5], ['12.', 12], ['1e3', 360], ['', 90],
  ] as const)('typing "%s" into 角度 moves by %s°', async (text, deg) => {
    await showPanel('position');
    await typeKeys(inputLabelled(view!.container, 'span', '角度'), text);
    expect(await runWith(`＋${deg}° 動かす`)).toEqual([
      { type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg },
    ]);
  });

  it.each([
    ['0.05', 0.05], ['1.05', 1.05], ['90.05', 90.05], ['-0.5', 0.5], ['12.', 12], ['1e3', 1000], ['', 20],
  ] as const)('typing "%s" into 速さ moves at %s rpm', async (text, rpm) => {
    await showPanel('position');
    await typeKeys(inputLabelled(view!.container, 'span', '速さ'), text);
    expect(await runWith('＋90° 動かす')).toEqual([
      { type: 'enable' }, { type: 'speedRpm', rpm }, { type: 'moveBy', deg: 90 },
    ]);
  });

  it.each([
    ['0.05', 0.05], ['1.05', 1.05], ['90.05', 90.05], ['-0.5', 0.5], ['12.', 12], ['1e3', 1000], ['', 10],
  ] as const)('typing "%s" into 速度 turns at %s rpm', async (text, rpm) => {
    await showPanel('speed');
    await typeKeys(inputLabelled(view!.container, 'span', '速度'), text);
    expect(await runWith('2.5 秒回して止める')).toEqual([{ type: 'enable' }, { type: 'runRpm', rpm }]);
  });
});
