// The rules that mark a step of the list with errors (it must not be written as it is) and warnings
// (it can be written, but will likely not do what the user means). Some rules look at the motor's
// interface switches and some at the rest of the list.

import type { InterfaceDto, Step } from '../../api/types';
import { LONGEST_FRAME, rawFrameFault } from '../../api/wire';
import { NUMBER_TOO_LARGE_TEXT, fitsF32 } from '../../shared/NumberInput';
import { RADIO_UNUSABLE_TEXT } from './catalogue';

export type IssueLevel = 'error' | 'warn';
export type IssueFix = 'enableDigitalInput';

export interface StepIssue {
  level: IssueLevel;
  text: string;
  fix?: IssueFix;
}

export const MISSING_NUMBER_TEXT = '数値が入力されていません。';
export const RAW_NOT_A_FRAME_TEXT =
  '1 つのフレームになっていないため、モーターに送れません（最後の 2 バイトが、その前のバイトの CRC と合いません）。';
/** A raw step the motor would end after `frameBytes` bytes, reading the rest as another frame. */
export const rawRunsOnText = (frameBytes: number): string =>
  `1 つのフレームになっていないため、モーターに送れません（モーターは先頭の ${frameBytes} バイトを 1 つのフレームとして読み、残りを次のフレームとして読みます）。`;
/** A raw step shorter than its command's frame, which the motor reads as `frameBytes` bytes. */
export const rawCutShortText = (frameBytes: number): string =>
  `1 つのフレームになっていないため、モーターに送れません（モーターはこのコマンドのフレームを ${frameBytes} バイトとして読み、足りない分を次のフレームから読みます）。`;
/** A raw step longer than any frame the motor reads. */
export const rawTooLongText = (longest: number): string =>
  `1 つのフレームになっていないため、モーターに送れません（モーターが 1 つのフレームとして読むのは ${longest} バイトまでです）。`;
export const DIGITAL_INPUT_OFF_TEXT =
  'このモーターはデジタル入力が無効です（I2C と同時には使えません）。このままでは入力を検知できません。';
export const RADIO_BOTH_WAYS_TEXT =
  '「モーター間無線 送信」と「モーター間無線 受信」は同じタスクセットで使えません。';
export const NO_SPEED_BEFORE_TEXT = '前に「スピード」がないため、モーターに保存されている回転数で動きます。';
export const SAME_PIN_TWICE_TEXT = '同じ端子が 2 回選ばれています。';

/** The one shared "no issues" value, so that an unchanged card can skip re-rendering. */
const NO_ISSUES: readonly StepIssue[] = Object.freeze([]);

function numbersOf(step: Step): number[] {
  return Object.values(step).filter((v): v is number => typeof v === 'number');
}

/**
 * Whether a number field of the step holds no number the motor can take: none at all (an emptied
 * field leaves NaN), or one beyond what a single-precision value holds (1e39 in an angle field).
 * Nested records (the LED) are not looked at: their fields are chosen from lists, never typed.
 */
export function hasMissingNumber(step: Step): boolean {
  return numbersOf(step).some((v) => !fitsF32(v));
}

/**
 * Why the bytes of a raw step are not one whole frame as the motor reads it, as the text the card
 * shows; null when they are.
 */
export function rawFrameIssueText(bytes: readonly number[]): string | null {
  const fault = rawFrameFault(bytes);
  if (fault === null) return null;
  switch (fault.kind) {
    case 'notAFrame':
      return RAW_NOT_A_FRAME_TEXT;
    case 'runsOn':
      return rawRunsOnText(fault.at);
    case 'cutShort':
      return rawCutShortText(fault.length);
    case 'tooLong':
      return rawTooLongText(LONGEST_FRAME);
  }
}

/** What the rules need to know about the rest of the list, seen from one step. */
interface ListContext {
  speedBefore: boolean;
  listHasRadioRx: boolean;
}

function issuesWith(
  step: Step,
  context: ListContext,
  iface: InterfaceDto | null,
  radioUsable: boolean | null,
): readonly StepIssue[] {
  const issues: StepIssue[] = [];
  if (hasMissingNumber(step)) {
    const none = numbersOf(step).some((v) => !Number.isFinite(v));
    issues.push({ level: 'error', text: none ? MISSING_NUMBER_TEXT : NUMBER_TOO_LARGE_TEXT });
  }
  const rawText = step.type === 'raw' ? rawFrameIssueText(step.bytes) : null;
  if (rawText !== null) issues.push({ level: 'error', text: rawText });
  if (step.type === 'waitInput' && iface !== null && (!iface.digitalIo || iface.i2c)) {
    issues.push({ level: 'warn', text: DIGITAL_INPUT_OFF_TEXT, fix: 'enableDigitalInput' });
  }
  if ((step.type === 'radioTx' || step.type === 'radioRx') && radioUsable === false) {
    issues.push({ level: 'warn', text: RADIO_UNUSABLE_TEXT });
  }
  if (step.type === 'radioTx' && context.listHasRadioRx) issues.push({ level: 'error', text: RADIO_BOTH_WAYS_TEXT });
  if ((step.type === 'run' || step.type === 'move') && !context.speedBefore) {
    issues.push({ level: 'warn', text: NO_SPEED_BEFORE_TEXT });
  }
  if (step.type === 'output' && step.pin0 === step.pin1) issues.push({ level: 'error', text: SAME_PIN_TWICE_TEXT });
  return issues.length === 0 ? NO_ISSUES : issues;
}

/**
 * The issues of the step at index. iface is the motor's interface switches and radioUsable whether
 * its radio may be used, each null when no motor state is known (then those rules stay silent).
 */
export function stepIssues(
  steps: readonly Step[],
  index: number,
  iface: InterfaceDto | null,
  radioUsable: boolean | null,
): readonly StepIssue[] {
  const step = steps[index];
  if (step === undefined) return NO_ISSUES;
  const context: ListContext = {
    speedBefore: steps.slice(0, index).some((s) => s.type === 'speed'),
    listHasRadioRx: steps.some((s) => s.type === 'radioRx'),
  };
  return issuesWith(step, context, iface, radioUsable);
}

/**
 * The issues of every step, the same as stepIssues for each index but in one pass: a list of
 * hundreds of cards is checked again after every keystroke.
 */
export function allStepIssues(
  steps: readonly Step[],
  iface: InterfaceDto | null,
  radioUsable: boolean | null,
): (readonly StepIssue[])[] {
  const listHasRadioRx = steps.some((s) => s.type === 'radioRx');
  let speedBefore = false;
  return steps.map((step) => {
    const issues = issuesWith(step, { speedBefore, listHasRadioRx }, iface, radioUsable);
    if (step.type === 'speed') speedBefore = true;
    return issues;
  });
}

/** One step's issues as last worked out, and what they were worked out from. */
interface StepCheck {
  step: Step;
  speedBefore: boolean;
  issues: readonly StepIssue[];
  missingNumber: boolean;
}

/**
 * The issues of every step of a card list, kept from one list to the next: a field edit changes one
 * card of hundreds, and only the cards whose step or whose place in the rules changed are checked
 * again. A card whose issues read as before keeps the same issue list, so that it is not drawn again.
 */
export class StepChecks {
  private byKey = new Map<number, StepCheck>();
  private iface: InterfaceDto | null = null;
  private radioUsable: boolean | null = null;
  private listHasRadioRx = false;

  /** The issues of each step (the same as allStepIssues) and whether any number field holds no number. */
  check(
    cards: readonly { readonly key: number; readonly step: Step }[],
    iface: InterfaceDto | null,
    radioUsable: boolean | null,
  ): { issues: (readonly StepIssue[])[]; missingNumber: boolean } {
    const listHasRadioRx = cards.some((c) => c.step.type === 'radioRx');
    // Rules that look past the step changed: every card is checked again (the old lists are still
    // kept when they read the same).
    const sameRules =
      iface === this.iface && radioUsable === this.radioUsable && listHasRadioRx === this.listHasRadioRx;
    this.iface = iface;
    this.radioUsable = radioUsable;
    this.listHasRadioRx = listHasRadioRx;
    const before = this.byKey;
    const kept = new Map<number, StepCheck>();
    let speedBefore = false;
    let missingNumber = false;
    const issues = cards.map(({ key, step }) => {
      const old = before.get(key);
      let check: StepCheck;
      if (sameRules && old !== undefined && old.step === step && old.speedBefore === speedBefore) {
        check = old;
      } else {
        const fresh = issuesWith(step, { speedBefore, listHasRadioRx }, iface, radioUsable);
        check = {
          step,
          speedBefore,
          issues: old !== undefined && sameIssues(old.issues, fresh) ? old.issues : fresh,
          missingNumber: hasMissingNumber(step),
        };
      }
      kept.set(key, check);
      if (step.type === 'speed') speedBefore = true;
      if (check.missingNumber) missingNumber = true;
      return check.issues;
    });
    this.byKey = kept;
    return { issues, missingNumber };
  }
}

/** Whether two issue lists say the same. */
export function sameIssues(a: readonly StepIssue[], b: readonly StepIssue[]): boolean {
  return (
    a.length === b.length &&
    a.every((issue, i) => issue.level === b[i]!.level && issue.text === b[i]!.text && issue.fix === b[i]!.fix)
  );
}

/** The worst level among the issues, or null when there are none. */
export function worstLevel(issues: readonly StepIssue[]): IssueLevel | null {
  if (issues.some((i) => i.level === 'error')) return 'error';
  return issues.length > 0 ? 'warn' : null;
}
