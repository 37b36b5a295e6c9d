import { act, useState, type ReactElement } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { StepEditor } from '../../../src/tabs/tasks/StepEditor';
import type { Step } from '../../../src/api/types';
import { mount, type Mounted } from '../../support/mount';

let view: Mounted | undefined;

afterEach(() => {
  view?.unmount();
  view = undefined;
});

/** Freezes the step and everything in it, so that an edit in place would throw. */
function frozen<S extends object>(value: S): S {
  for (const v of Object.values(value)) if (v !== null && typeof v === 'object') frozen(v as object);
  return Object.freeze(value);
}

/** Mounts the editor on a step; returns the steps it handed on, newest last. */
function edit(step: Step): Step[] {
  const seen: Step[] = [];
  function Harness(): ReactElement {
    const [current, setCurrent] = useState<Step>(() => frozen(step));
    return (
      <StepEditor
        step={current}
        onChange={(next) => {
          seen.push(next);
          setCurrent(frozen(next));
        }}
      />
    );
  }
  view = mount(<Harness />);
  return seen;
}

function field(label: string, nth = 0): HTMLInputElement | HTMLSelectElement {
  const labels = [...view!.container.querySelectorAll('label')].filter(
    (l) => l.querySelector('.tc-field-label')?.textContent === label,
  );
  const control = labels[nth]?.querySelector<HTMLInputElement | HTMLSelectElement>('input, select');
  if (!control) throw new Error(`no field ${label}`);
  return control;
}

function labels(): string[] {
  return [...view!.container.querySelectorAll('.tc-field-label')].map((l) => l.textContent ?? '');
}

function type(input: HTMLInputElement | HTMLSelectElement, value: string): void {
  const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
}

function check(label: string): void {
  const box = [...view!.container.querySelectorAll('label.tc-check')].find((l) => l.textContent === label)?.querySelector('input');
  if (!box) throw new Error(`no check box ${label}`);
  view!.click(box);
}

describe('number fields', () => {
  it.each<[Step, string, string, Record<string, number>]>([
    [{ type: 'playMotion', index: 0, repeat: 1, option: 0 }, 'モーション番号', '20', { index: 19 }],
    [{ type: 'playMotion', index: 0, repeat: 1, option: 0 }, '回数', '-1', { repeat: 0 }],
    [{ type: 'wait', ms: 5000 }, '待ち時間', '2.6', { ms: 3 }],
    [{ type: 'wait', ms: 5000 }, '待ち時間', '99999999999', { ms: 4294967295 }],
    [{ type: 'speed', rpm: 10 }, '回転数', '12.5', { rpm: 12.5 }],
    [{ type: 'speed', rpm: 10 }, '回転数', '20000', { rpm: 10000 }],
    [{ type: 'maxTorque', nm: 0.3 }, '最大トルク', '0.25', { nm: 0.25 }],
    [{ type: 'acc', value: 10 }, '値', '-5', { value: 0 }],
    [{ type: 'presetPosition', deg: 0 }, '今の位置を', '-720.5', { deg: -720.5 }],
    [{ type: 'radioTx', event: 1, timeoutMs: 5000, withResp: true }, 'イベント', '70000', { event: 65535 }],
  ])('%j: the field %s given %s', (step, label, text, expected) => {
    const seen = edit(step);
    type(field(label), text);
    expect(seen.at(-1)).toEqual({ ...step, ...expected });
  });

  it('keeps an emptied field empty and hands on NaN until a number is typed', () => {
    const seen = edit({ type: 'move', relative: false, deg: 90, wait: true, led: null });
    type(field('角度'), '');
    expect(Number.isNaN((seen.at(-1) as { deg: number }).deg)).toBe(true);
    expect((field('角度') as HTMLInputElement).value).toBe('');
    type(field('角度'), '45');
    expect(seen.at(-1)).toEqual({ type: 'move', relative: false, deg: 45, wait: true, led: null });
  });
});

describe('choices', () => {
  it('gives the second input a condition only while it has a pin', () => {
    const seen = edit({ type: 'waitInput', pin: 0, edge: 1, timeoutMs: 0, subPin: 255, subEdge: 0 });
    expect(labels()).toEqual(['端子', '条件', 'かつ', 'タイムアウト']);
    type(field('かつ'), '1');
    expect(seen.at(-1)).toMatchObject({ subPin: 1, subEdge: 1 });
    expect(labels()).toEqual(['端子', '条件', 'かつ', '条件', 'タイムアウト']);
    type(field('条件', 1), '4');
    type(field('かつ'), '0');
    expect(seen.at(-1)).toMatchObject({ subPin: 0, subEdge: 4 });
    type(field('かつ'), '255');
    expect(seen.at(-1)).toMatchObject({ subPin: 255, subEdge: 0 });
    expect(labels()).toEqual(['端子', '条件', 'かつ', 'タイムアウト']);
  });

  it('asks for a pulse width only when a pulse is chosen', () => {
    const seen = edit({ type: 'output', pin0: 0, state0: 1, pin1: 255, state1: 0, pulseMs: 100 });
    expect(labels()).toEqual(['端子', '出力', '端子 2']);
    type(field('出力'), '4');
    expect(labels()).toEqual(['端子', '出力', '端子 2', 'パルス幅']);
    type(field('出力'), '2');
    type(field('端子 2'), '1');
    expect(seen.at(-1)).toMatchObject({ pin1: 1, state1: 1 });
    type(field('出力', 1), '5');
    expect(labels()).toEqual(['端子', '出力', '端子 2', '出力', 'パルス幅']);
    type(field('端子 2'), '255');
    expect(seen.at(-1)).toMatchObject({ pin1: 255, state1: 0 });
    expect(labels()).toEqual(['端子', '出力', '端子 2']);
  });

  it('shows a code the lists do not offer as it is', () => {
    edit({ type: 'output', pin0: 0, state0: 3, pin1: 255, state1: 0, pulseMs: 100 });
    const select = field('出力') as HTMLSelectElement;
    expect(select.value).toBe('3');
    expect(select.selectedOptions[0]!.textContent).toBe('3');
  });

  it('asks for the radio timeout only when waiting for the answer', () => {
    const seen = edit({ type: 'radioTx', event: 1, timeoutMs: 5000, withResp: true });
    expect(labels()).toEqual(['イベント', 'タイムアウト']);
    check('相手の応答を待つ');
    expect(seen.at(-1)).toEqual({ type: 'radioTx', event: 1, timeoutMs: 5000, withResp: false });
    expect(labels()).toEqual(['イベント']);
  });

  it('chooses the direction in a radio group', () => {
    const seen = edit({ type: 'run', forward: true, led: null });
    const radios = [...view!.container.querySelectorAll<HTMLButtonElement>('[role="radiogroup"] [role="radio"]')];
    expect(radios.map((r) => [r.textContent, r.getAttribute('aria-checked')])).toEqual([
      ['正転（時計回り）', 'true'],
      ['逆転（反時計回り）', 'false'],
    ]);
    view!.click(radios[1]!);
    expect(seen.at(-1)).toEqual({ type: 'run', forward: false, led: null });
    expect(radios[1]!.getAttribute('aria-checked')).toBe('true');
  });

  it('offers the stop kinds in order, each with its description', () => {
    const seen = edit({ type: 'stop', kind: 'disable', led: null });
    const options = [...view!.container.querySelectorAll('.tc-radio')];
    expect(options.map((o) => o.querySelector('small')!.textContent)).toEqual([
      '力を抜いて止め、次に有効になるまで動かないようにします。',
      '減速して止まり、力を入れたままその場にとどまります。',
      '力を抜きます。手で回せます（少し重さがあります）。',
      '今の位置に力を入れて保持します。押されても戻ります。',
    ]);
    view!.click(options[2]!.querySelector('input')!);
    expect(seen.at(-1)).toEqual({ type: 'stop', kind: 'free', led: null });
  });
});

describe('LEDs', () => {
  it('switches an optional LED on with a fresh default and off again', () => {
    const seen = edit({ type: 'move', relative: true, deg: 10, wait: false, led: null });
    check('LED も変える');
    const on = seen.at(-1) as { led: object };
    expect(on.led).toEqual({ state: 1, r: 0, g: 200, b: 255 });
    expect((field('色') as HTMLInputElement).value).toBe('#00c8ff');
    type(field('色'), '#102030');
    expect(seen.at(-1)).toMatchObject({ led: { state: 1, r: 16, g: 32, b: 48 } });
    type(field('LED'), '0');
    expect(labels()).toEqual(['角度', 'LED']);
    check('LED も変える');
    expect(seen.at(-1)).toMatchObject({ led: null });
  });
});

describe('other steps', () => {
  it('edits a memo in a two-row text area and has no fields for a raw step', () => {
    const seen = edit({ type: 'memo', text: '' });
    const area = view!.container.querySelector('textarea')!;
    expect(area.getAttribute('rows')).toBe('2');
    expect(area.placeholder).toBe('メモを入力');
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, 'はじめ');
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(seen.at(-1)).toEqual({ type: 'memo', text: 'はじめ' });
    view!.unmount();
    edit({ type: 'raw', bytes: [1, 2] });
    expect(view!.container.innerHTML).toBe('');
  });
});
