// The trend under the blocks: the rows picked with their checkboxes, a time window, pause,
// and a legend with each series' colour, name and current value.

import { signal } from '@preact/signals';
import { formatAddress } from '../../decode/address';
import { cell, WORDS } from '../../decode/values';
import { Trend, type TrendLine } from '../../components/Trend';
import { blockStates, clockOffset } from '../../state/engine';
import { blocks, isBits, notation, rowOf, theme, trendSeries } from '../../state/setup';
import { sampleRevision, samples, seriesKey, toggleTrend, TREND_COLOURS } from '../../state/trend';

const WINDOWS = [
  { s: 60, label: '1 min' },
  { s: 600, label: '10 min' },
  { s: 3600, label: '1 h' },
];
const windowS = signal(60);
const paused = signal(false);
const frozenEnd = signal(0);
const ownScales = signal(true);

export function TrendPanel() {
  const series = trendSeries.value;
  if (series.length === 0) return null;
  const defs = new Map(blocks.value.map((b) => [b.id, b]));
  const states = blockStates.value;
  const lines: (TrendLine & { current: string; missing: boolean; index: number; blockId: string })[] = series.map((s, i) => {
    const block = defs.get(s.blockId);
    const colour = TREND_COLOURS[i % TREND_COLOURS.length];
    if (!block) {
      return { key: seriesKey(s), label: 'removed block', colour, samples: samples.get(seriesKey(s)), current: '', missing: true, index: s.index, blockId: s.blockId };
    }
    const row = rowOf(block, s.index);
    const address = formatAddress(block.address + s.index, block.function, notation.value);
    const label = row.label ? row.label : `${block.name || `slave ${block.slave}`} ${address}`;
    const values = states[s.blockId]?.values;
    const bits = isBits(block.function);
    const words = bits ? 1 : WORDS[row.format];
    const current = values && s.index + words <= values.length ? cell(values.slice(s.index, s.index + words), { ...row, bits }) : '';
    return { key: seriesKey(s), label, colour, samples: samples.get(seriesKey(s)), current, missing: s.index >= block.quantity, index: s.index, blockId: s.blockId };
  });
  const now = Date.now() / 1000 + clockOffset.value;
  const end = paused.value ? frozenEnd.value : now;
  return (
    <section class="trend" aria-label="Trend">
      <header class="trend-head">
        <h3>Trend</h3>
        <div class="segmented" role="radiogroup" aria-label="Time window">
          {WINDOWS.map((w) => (
            <button type="button" role="radio" aria-checked={windowS.value === w.s} class={windowS.value === w.s ? 'on' : ''} onClick={() => (windowS.value = w.s)}>
              {w.label}
            </button>
          ))}
        </div>
        <button
          type="button"
          class="small"
          aria-pressed={paused.value}
          onClick={() => {
            frozenEnd.value = now;
            paused.value = !paused.value;
          }}
        >
          {paused.value ? '▶ Resume' : '❚❚ Pause'}
        </button>
        <button type="button" class="small" aria-pressed={ownScales.value} title="Each line on its own scale, or all on one" onClick={() => (ownScales.value = !ownScales.value)}>
          {ownScales.value ? 'Own scales' : 'One scale'}
        </button>
        <ul class="legend">
          {lines.map((l) => (
            <li class={l.missing ? 'muted' : undefined}>
              <span class="swatch" style={{ background: l.colour }} aria-hidden="true" />
              <span class="legend-label" title={l.label}>{l.label}</span>
              <span class="legend-value mono">{l.current}</span>
              <button type="button" class="icon small" aria-label={`Stop plotting ${l.label}`} onClick={() => toggleTrend(l.blockId, l.index)}>×</button>
            </li>
          ))}
        </ul>
      </header>
      <Trend lines={lines} windowS={windowS.value} end={end} paused={paused.value} revision={sampleRevision.value} themeKey={theme.value} height={170} ownScales={ownScales.value} />
    </section>
  );
}
