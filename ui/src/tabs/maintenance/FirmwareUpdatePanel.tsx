// The firmware card ("ファームウェア更新"): choose an update package, check it, confirm, then run the
// update while showing the back end's progress ("zt://dfu") with a remaining-time estimate; the search
// for the motor in update mode can be cancelled. It works with or without a connected motor (a
// connected one is disconnected first) and keeps the window from closing silently while it runs.
//
// It takes the current motor and the reporters from the frame (useFrame) and needs no props; the
// maintenance tab places it under its cards, outside the part that is disabled without a motor, and
// keeps it mounted while the tab is hidden, so a running update survives tab changes. It never starts
// a second update while one runs.

import { useEffect, useRef, useState, type ReactElement } from 'react';
import { firmwareCheck, firmwareUpdate, firmwareUpdateCancel } from '../../api/firmware';
import { openFileDialog } from '../../api/platform';
import type { FirmwareProgress } from '../../api/types';
import { useFrame } from '../../app/frame';
import { setCloseReason } from '../../shared/closeGuard';
import { firmwareStepOf, setFirmwareStep, useFollowedUpdate } from '../../shared/firmware';
import { markRunning } from '../../shared/pageSession';
import { ConfirmBar } from '../../shared/ConfirmBar';
import { Icon } from '../../shared/Icon';
import { Phrased } from '../../shared/phrases';
import {
  FIRMWARE_CLOSE_KEY,
  FIRMWARE_CLOSE_REASON,
  FIRMWARE_FILE_FILTER,
  FIRMWARE_UPDATED,
  FIRMWARE_UPDATED_DETAIL,
  fileNameOf,
  cancelledText,
  kilobytes,
  percentWritten,
  remainingTimeText,
  type RateAnchor,
} from './firmwareUpdate';

interface ChosenFile {
  path: string;
  name: string;
  /** The firmware image's length in bytes, as firmware_check found it. */
  size: number;
}

export function FirmwareUpdatePanel(): ReactElement {
  const { connected, disconnect, reportError, info, waits } = useFrame();
  // Starting disconnects the motor: not while it does something for the user, which that would cut.
  const startWaits = connected ? waits : null;
  const [chosenFile, setChosenFile] = useState<ChosenFile | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [progress, setProgress] = useState<FirmwareProgress | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [interrupted, setInterrupted] = useState(false);
  const sentSeen = useRef(false);
  const rateAnchor = useRef<RateAnchor | null>(null);
  // The back end forgets a cancel that reaches it before the update itself: one pressed before the
  // update's own searching event is sent again when that event arrives.
  const searchingSeen = useRef(false);
  const cancelAgain = useRef(false);
  // An update a page before this one started, which this page follows (shared/firmware.ts): shown as
  // one of its own, but for its end, which the frame reports.
  const followed = useFollowedUpdate();
  const shown = progress ?? followed.progress;
  const running = shown !== null;

  useEffect(() => {
    setCloseReason(FIRMWARE_CLOSE_KEY, running ? FIRMWARE_CLOSE_REASON : null);
  }, [running]);
  const step = shown === null ? null : firmwareStepOf(shown);
  useEffect(() => setFirmwareStep(step), [step]);
  // On record for a page after this one, where it stands (by phase and whole percent): the update goes
  // on when the page's process ends, and that page follows it from there.
  const latest = useRef(shown);
  latest.current = shown;
  const standing = shown === null ? null : `${shown.phase} ${shown.phase === 'sending' ? percentWritten(shown.sent, shown.total) : ''}`;
  useEffect(
    () => (standing !== null && latest.current ? markRunning({ kind: 'firmware', progress: latest.current }) : undefined),
    [standing],
  );
  // A followed update that failed once data was sent leaves the motor waiting in update mode.
  useEffect(() => {
    if (followed.ended?.ok) setInterrupted(false);
    else if (followed.ended?.sent) setInterrupted(true);
  }, [followed.ended]);
  useEffect(
    () => () => {
      setCloseReason(FIRMWARE_CLOSE_KEY, null);
      setFirmwareStep(null);
    },
    [],
  );

  const sendCancel = (): void => {
    firmwareUpdateCancel().catch(reportError);
  };

  const choose = async (): Promise<void> => {
    let path: string | null;
    try {
      path = await openFileDialog({ title: '更新ファイルを選ぶ', filterName: FIRMWARE_FILE_FILTER, extensions: ['zip'] });
    } catch (e) {
      reportError(e);
      return;
    }
    if (!path) return;
    try {
      const { size } = await firmwareCheck(path);
      setChosenFile({ path, name: fileNameOf(path), size });
    } catch (e) {
      setChosenFile(null);
      reportError(e);
    }
  };

  const onProgress = (p: FirmwareProgress): void => {
    if (p.phase === 'sending') sentSeen.current = true;
    if (p.phase === 'reconnecting') rateAnchor.current = null;
    if (p.phase === 'sending' && rateAnchor.current === null) rateAnchor.current = { t: Date.now(), sent: p.sent };
    if (p.phase === 'searching') {
      searchingSeen.current = true;
      if (cancelAgain.current) {
        cancelAgain.current = false;
        sendCancel();
      }
    }
    setProgress(p);
  };

  const start = (): void => {
    if (!chosenFile) return;
    setConfirming(false);
    setCancelling(false);
    rateAnchor.current = null;
    sentSeen.current = false;
    searchingSeen.current = false;
    cancelAgain.current = false;
    if (connected) disconnect();
    setProgress({ phase: 'searching' });
    firmwareUpdate(chosenFile.path, onProgress)
      .then(
        () => {
          setInterrupted(false);
          info(FIRMWARE_UPDATED, FIRMWARE_UPDATED_DETAIL);
        },
        (e: unknown) => {
          const cancelled = cancelledText(e);
          if (cancelled !== null) info(cancelled);
          else reportError(e);
          if (sentSeen.current) setInterrupted(true);
        },
      )
      .finally(() => setProgress(null));
  };

  const cancel = (): void => {
    setCancelling(true);
    if (!searchingSeen.current) cancelAgain.current = true;
    sendCancel();
  };

  return (
    <section className="fw-card" aria-labelledby="fw-title">
      <h3 id="fw-title">ファームウェア更新</h3>
      <p>
        <Phrased text="モーターのファームウェアを、パソコンの Bluetooth で書き換えます。設定・タスクセット・モーションはそのまま残ります。 モーターは" />
        <b><Phrased text="右端のボタンを押しながら電源を入れる" /></b>
        <Phrased text="と更新モードになります。USB で接続していなくても使えます。" />
      </p>
      {shown ? (
        <Running progress={shown} interrupted={interrupted} cancelling={cancelling} anchor={rateAnchor.current} onCancel={cancel} />
      ) : (
        <>
          <div className="fw-file">
            <button type="button" onClick={() => void choose()}>
              <Icon name="open" size={14} />
              更新ファイルを選ぶ…
            </button>
            {chosenFile && (
              <span className="muted">
                {chosenFile.name}（{kilobytes(chosenFile.size)} KB）
              </span>
            )}
          </div>
          {chosenFile && !confirming && (
            <button
              type="button"
              className="primary"
              disabled={startWaits !== null}
              title={startWaits ?? undefined}
              onClick={() => setConfirming(true)}
            >
              更新を始める…
            </button>
          )}
          {chosenFile && confirming && (
            <ConfirmBar
              label="ファームウェア更新の確認"
              action="始める"
              actionDisabled={startWaits !== null}
              actionTitle={startWaits ?? undefined}
              onAction={start}
              onCancel={() => setConfirming(false)}
            >
              <p>
                {chosenFile.name}{' '}
                <Phrased text="を書き込みます。「始める」のあと、案内に従ってモーターの電源を入れ直してください。書き込みは 5 分ほどかかります。" />
                {connected && <Phrased text=" 電源を切るので、接続中のモーターはいったん切断します。" />}
              </p>
            </ConfirmBar>
          )}
          <p className="muted fw-note">
            <Phrased text="更新が途中で止まったときや、更新中に電源が切れたときは、モーターは更新モードのまま待っています（電源を入れ直すと、ボタン操作なしで更新モードで起動します）。同じファイルでもう一度「更新を始める」を押すと、続きから書き込みます。" />
          </p>
        </>
      )}
    </section>
  );
}

interface RunningProps {
  progress: FirmwareProgress;
  interrupted: boolean;
  cancelling: boolean;
  anchor: RateAnchor | null;
  onCancel(): void;
}

/** The display of a running update, by its phase. */
function Running({ progress, interrupted, cancelling, anchor, onCancel }: RunningProps): ReactElement {
  switch (progress.phase) {
    case 'searching':
      return (
        <div className="fw-running">
          {interrupted ? (
            <p>
              <Phrased text="前回の更新が途中で止まったので、モーターは更新モードのまま待っています。" />
              <b><Phrased text="ボタン操作はいりません。" /></b>
              <Phrased text="見つかると自動で書き込みを始めます。" />
            </p>
          ) : (
            <>
              <p>モーターを更新モードにしてください。</p>
              <ol>
                <li>モーターの電源を切ります。</li>
                <li>
                  <b>右端のボタンを押したまま</b>
                  <Phrased text="、電源を入れます。電源が入ったらボタンを離してかまいません。" />
                </li>
                <li>見つかると自動で書き込みを始めます。</li>
              </ol>
            </>
          )}
          <p className="muted fw-search">
            <Phrased
              text={
                cancelling
                  ? 'やめています…'
                  : interrupted
                    ? '更新モードのモーターを探しています（2 分まで）。見つからないときは、右端のボタンを押したまま電源を入れ直してください。'
                    : '更新モードのモーターを探しています（2 分まで）。更新が途中で止まったモーターは、ボタン操作なしでも見つかります。'
              }
            />
          </p>
          <button type="button" disabled={cancelling} onClick={onCancel}>
            やめる
          </button>
        </div>
      );
    case 'connecting':
      return <Busy text="更新モードのモーターが見つかりました。接続しています…" />;
    case 'sending':
      return (
        <div className="fw-running">
          <progress className="fw-progress" value={progress.sent} max={progress.total} />
          <p className="fw-percent">
            書き込み中 {percentWritten(progress.sent, progress.total)}%{' '}
            <span className="muted">{remainingTimeText(anchor, Date.now(), progress.sent, progress.total)}</span>
          </p>
          <p className="fw-warn"><Phrased text="終わるまで、モーターの電源を切らないでください。パソコンからも離さないでください。" /></p>
          <p className="muted"><Phrased text="切れてしまっても、入れ直せば続きから更新できます。" /></p>
        </div>
      );
    case 'reconnecting':
      return (
        <div className="fw-running">
          <Busy
            text={`Bluetooth の接続が切れたので、つなぎ直しています（${progress.attempt} 回目）。つながると続きから書き込みます…`}
          />
          <p className="fw-warn">終わるまで、モーターの電源を切らないでください。</p>
        </div>
      );
    case 'validating':
      return <Busy text="書き込んだファームウェアを確認しています。このあとモーターが再起動します…" />;
  }
}

function Busy({ text }: { text: string }): ReactElement {
  return (
    <p className="fw-busy">
      <span className="spinner" aria-hidden="true" /> <Phrased text={text} />
    </p>
  );
}
