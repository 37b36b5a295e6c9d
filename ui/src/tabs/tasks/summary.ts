// The one-line texts of the task cards and the duration formats they use; numbers are written by the
// page's one number format (shared/numberText.ts).

import { NO_PIN } from '../../shared/constants';
import { shortText } from '../../shared/numberText';
import type { Step } from '../../api/types';
import {
  FIRST_PULSE_STATE,
  LED_STATE_LABELS,
  STOP_KINDS,
  edgeLabel,
  outputStateLabel,
  pinLabel,
  stepLed,
} from './catalogue';

/** A number of a card with at most `decimals` decimals and no trailing zeros: 2 for 1.9999, 12.35. */
export function formatNumber(value: number, decimals = 2): string {
  return shortText(value, decimals);
}

/** Whole tenths of a second from one second on read as seconds; anything else as milliseconds. */
export function formatDuration(ms: number): string {
  if (ms >= 1000 && ms % 100 === 0) return `${formatNumber(ms / 1000, 1)} 秒`;
  return `${ms} ms`;
}

export function formatTimeout(ms: number): string {
  return ms === 0 ? 'タイムアウトなし' : `最大 ${formatDuration(ms)}`;
}

/** How many times: 0 means endlessly. */
export function repeatText(repeat: number): string {
  return repeat === 0 ? '繰り返し' : `${repeat} 回`;
}

function ledStateLabel(state: number): string {
  return LED_STATE_LABELS[state] ?? '?';
}

function ledSuffix(step: Step): string {
  const led = stepLed(step);
  return led === null ? '' : ` ／ LED ${ledStateLabel(led.state)}`;
}

function hexByte(byte: number): string {
  return byte.toString(16).toUpperCase().padStart(2, '0');
}

export function stepSummary(step: Step): string {
  switch (step.type) {
    case 'memo':
      return step.text === '' ? '（空のメモ）' : step.text;
    case 'speed':
      return `${formatNumber(step.rpm)} rpm`;
    case 'run':
      return (step.forward ? '正転' : '逆転') + ledSuffix(step);
    case 'move':
      return (
        `${step.relative ? '今の位置から' : '原点から'} ${formatNumber(step.deg)}°` +
        (step.wait ? '・到着まで待つ' : '') +
        ledSuffix(step)
      );
    case 'stop':
      return (STOP_KINDS.find((k) => k.kind === step.kind)?.label ?? step.kind) + ledSuffix(step);
    case 'led':
      return ledStateLabel(step.led.state);
    case 'acc':
    case 'dec':
      return `${formatNumber(step.value, 3)} rad/s²`;
    case 'maxTorque':
      return `${formatNumber(step.nm, 3)} N·m`;
    case 'presetPosition':
      return `今の位置を ${formatNumber(step.deg)}° とする`;
    case 'wait':
      return formatDuration(step.ms);
    case 'waitInput': {
      let text = `${pinLabel(step.pin)} ${edgeLabel(step.edge) ?? '?'}`;
      if (step.subPin !== NO_PIN) text += ` かつ ${pinLabel(step.subPin)} ${edgeLabel(step.subEdge) ?? ''}`;
      return `${text} ／ ${formatTimeout(step.timeoutMs)}`;
    }
    case 'output': {
      let text = `${pinLabel(step.pin0)} ${outputStateLabel(step.state0)}`;
      if (step.pin1 !== NO_PIN) text += `、${pinLabel(step.pin1)} ${outputStateLabel(step.state1)}`;
      if (step.state0 >= FIRST_PULSE_STATE || step.state1 >= FIRST_PULSE_STATE) text += ` ／ パルス ${step.pulseMs} ms`;
      return text;
    }
    case 'radioTx':
      return `イベント ${step.event}` + (step.withResp ? ` ／ 応答を待つ（${formatTimeout(step.timeoutMs)}）` : '');
    case 'radioRx':
      return `イベント ${step.event} ／ ${formatTimeout(step.timeoutMs)}`;
    case 'playMotion':
      return `モーション ${step.index} を ${repeatText(step.repeat)}`;
    case 'raw':
      return step.bytes.map(hexByte).join(' ');
  }
}
