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
});
