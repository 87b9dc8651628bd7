import { api, problem } from '../../api';
import { fmtMs } from '../../components/format';
import { stats } from '../../state/engine';
import { refreshSoon } from '../../state/live';
import { barProblem } from './ConnectionBar';

function Count({ label, title, value, alert }: { label: string; title: string; value: number | undefined; alert?: boolean }) {
  const v = value ?? 0;
  return (
    <span class={alert && v > 0 ? 'count alert' : 'count'} title={title}>
      <span class="count-label">{label}</span>
      <span class="count-value">{v}</span>
    </span>
  );
}

// The connection's counters and reply times, with their reset.
export function Counters() {
  const s = stats.value;
  return (
    <div class="counters" aria-label="Counters">
      <Count label="Req" title="Requests sent" value={s?.requests} />
      <Count label="Rep" title="Replies received" value={s?.replies} />
      <Count label="T/O" title="Time-outs" value={s?.timeouts} alert />
      <Count label="CRC" title="CRC errors" value={s?.crcErrors} alert />
      <Count label="Exc" title="Exception replies" value={s?.exceptions} alert />
      <Count label="Frame" title="Frame errors" value={s?.frameErrors} alert />
      <span class="count times" title="Reply times in ms: last, average, and fastest to slowest">
        <span class="count-label">last</span>
        <span class="count-value w5">{fmtMs(s?.lastMs)}</span>
        <span class="count-label avg">avg</span>
        <span class="count-value w5 avg">{fmtMs(s?.averageMs)}</span>
        <span class="count-label range">range</span>
        <span class="count-value range">{s?.fastestMs == null ? '–' : `${fmtMs(s.fastestMs)}–${fmtMs(s.slowestMs)}`}</span>
        <span class="count-label">ms</span>
      </span>
      <button
        type="button"
        class="small"
        onClick={async () => {
          try {
            await api.statsReset();
          } catch (e) {
            barProblem.value = problem(e);
          }
          refreshSoon();
        }}
      >
        Reset
      </button>
    </div>
  );
}
