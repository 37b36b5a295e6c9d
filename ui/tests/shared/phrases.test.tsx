// Where Japanese running text may break: between phrases only, the text itself unchanged.
import { describe, expect, it } from 'vitest';
import { Phrased, phrases } from '../../src/shared/phrases';
import { mount } from '../support/mount';

const CASES: [string, string[]][] = [
  ['モーターは机に置き、手を離してください。止めるときは Esc キーか、上の「停止」を押します。', ['停止', 'ください。', 'モーターは']],
  ['回らない・動きがおかしいなど、設定を変えても直らないときに使います。タスクセットとモーションは消えません。', ['タスクセット', '消えません。', '使います。']],
  ['モーターのファームウェアを、パソコンの Bluetooth で書き換えます。', ['ファームウェアを、', 'パソコンの ']],
  ['これを超える力は出しません（ZT-7U が出せる最大は 0.3 N·m）。', ['ZT-7U', '出しません']],
  ['VarnelMotor,1:ZT-7U,2:HW1,3:2.84B', ['VarnelMotor,', '1:ZT-7U,', '3:2.84B']],
  // A number stays with its counter or unit, a compound verb whole.
  ['書き込みは 5 分ほどかかります。', ['5 分ほど']],
  ['モーターが 1 回転します。', ['1 回転します。']],
  ['モーターの電源を入れ直してください。', ['入れ直して']],
  ['最初の起動で 1 回だけ再起動し直すため、', ['1 回だけ', '再起動し直す']],
  ['2.42 以降（2.77 推奨）に更新してください。', ['2.42 以降', '2.77 推奨']],
  ['止めるときは本体の ■ ボタンを押すか、電源を切ってください。', ['ボタンを']],
];

describe('phrases', () => {
  it.each(CASES)('%s keeps its words whole', (text, whole) => {
    const cut = phrases(text);
    expect(cut.join('')).toBe(text);
    for (const word of whole) expect(cut.some((p) => p.includes(word)), `${word} in ${JSON.stringify(cut)}`).toBe(true);
    for (const p of cut.slice(1)) expect(p, JSON.stringify(cut)).not.toMatch(/^[、。」）・ぁぃぅぇぉっゃゅょァィゥェォッャュョー]/u);
  });

  it('draws the text unchanged, with a break opportunity between phrases and a hyphenated name kept whole', () => {
    const view = mount(<p>{<Phrased text="型番 ZT-7U を選びます。" />}</p>);
    expect(view.container.textContent).toBe('型番 ZT-7U を選びます。');
    expect(view.container.querySelectorAll('wbr').length).toBe(phrases('型番 ZT-7U を選びます。').length - 1);
    expect(view.get('.phrase-whole').textContent).toBe('ZT-7U ');
    view.unmount();
  });

  it.each([
    ['書き込みは 5 分ほどかかります。', '5 分ほど'],
    ['モーターが 1 回転します。', '1 回転'],
    ['計測は 20 rpm まで', '20 rpm'],
  ])('keeps the number and its counter of %s on one line', (text, kept) => {
    const view = mount(<p>{<Phrased text={text} />}</p>);
    expect(view.container.textContent).toBe(text);
    const whole = [...view.container.querySelectorAll('.phrase-whole')].map((e) => e.textContent ?? '');
    expect(whole.some((w) => w.includes(kept)), JSON.stringify(whole)).toBe(true);
    view.unmount();
  });

  it('keeps a path breakable, however it is hyphenated', () => {
    const view = mount(<p>{<Phrased text="/dev/serial/by-id/usb-Varnel_Motor-if00 を開けません" />}</p>);
    expect(view.container.querySelectorAll('.phrase-whole')).toHaveLength(0);
    view.unmount();
  });
});
