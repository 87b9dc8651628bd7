// The trend under the blocks: the rows picked with their checkboxes, a time window, pause, the
// choice of scales, and a legend with each series' colour, name and current value, dimmed with
// its age once its block's values are stale, and the count of failed polls in view.

import { signal } from '@preact/signals';
import { formatAddress } from '../../decode/address';
import { cell, WORDS } from '../../decode/values';
import { Trend, type TrendLine } from '../../components/Trend';
import { blockStates, clockOffset } from '../../state/engine';
import { blockFreshness, type Freshness } from '../../state/freshness';
import { blocks, isBits, notation, rowOf, theme, trendSeries } from '../../state/setup';
import {
  type FailureMark, failureMarks, sampleRevision, samples, seriesKey, toggleTrend, TREND_COLOURS, trendScale,
} from '../../state/trend';
import { AgeTag } from './Freshness';

const WINDOWS = [
  { s: 60, label: '1 min' },
  { s: 600, label: '10 min' },
  { s: 3600, label: '1 h' },
];
const windowS = signal(60);
const paused = signal(false);
const frozenEnd = signal(0);

type Line = TrendLine & { current: string; missing: boolean; index: number; blockId: string; fresh: Freshness | null };

export function TrendPanel() {
  const series = trendSeries.value;
  if (series.length === 0) return null;
  const defs = new Map(blocks.value.map((b) => [b.id, b]));
  const states = blockStates.value;
  const lines: Line[] = series.map((s, i) => {
    const block = defs.get(s.blockId);
    const colour = TREND_COLOURS[i % TREND_COLOURS.length];
    const base = { key: seriesKey(s), colour, samples: samples.get(seriesKey(s)), index: s.index, blockId: s.blockId };
    if (!block) return { ...base, label: 'removed block', current: '', missing: true, fresh: null };
    const row = rowOf(block, s.index);
    const address = formatAddress(block.address + s.index, block.function, notation.value);
    const label = row.label ? row.label : `${block.name || `slave ${block.slave}`} ${address}`;
    const state = states[s.blockId];
    const values = state?.values;
    const bits = isBits(block.function);
    const words = bits ? 1 : WORDS[row.format];
    const current = values && s.index + words <= values.length ? cell(values.slice(s.index, s.index + words), { ...row, bits }) : '';
    return { ...base, label, current, missing: s.index >= block.quantity, fresh: blockFreshness(block, state) };
  });
  const now = Date.now() / 1000 + clockOffset.value;
  const end = paused.value ? frozenEnd.value : now;
  const start = end - windowS.value;
  const marks: FailureMark[] = [...new Set(series.map((s) => s.blockId))].flatMap((id) => failureMarks.get(id) ?? []);
  const failedInView = marks.reduce((n, m) => (m.to >= start && m.from <= end ? n + m.count : n), 0);
  const byUnit = trendScale.value === 'unit';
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
        <button
          type="button"
          class="small"
          title="With a scale per unit, lines with the same unit at the end of their label, such as (V), share one; a line without a unit has its own."
          onClick={() => (trendScale.value = byUnit ? 'one' : 'unit')}
        >
          {byUnit ? 'Use one scale' : 'Give each unit its own scale'}
        </button>
        <ul class="legend">
          {lines.map((l) => {
            const stale = l.fresh !== null && l.fresh.stale !== null;
            return (
              <li class={l.missing ? 'muted' : stale ? 'stale' : undefined}>
                <span class="swatch" style={{ background: l.colour }} aria-hidden="true" />
                <span class="legend-label" title={l.label}>{l.label}</span>
                <span class="legend-value mono">{l.current}</span>
                {l.fresh ? <AgeTag fresh={l.fresh} /> : null}
                <button type="button" class="icon small" aria-label={`Stop plotting ${l.label}`} onClick={() => toggleTrend(l.blockId, l.index)}>×</button>
              </li>
            );
          })}
        </ul>
        {failedInView > 0 ? (
          <span class="legend-failures" data-failures={failedInView} title="Red marks along the time axis: where polls failed. The lines break there.">
            <span class="fail-swatch" aria-hidden="true" />
            <span class="num">{failedInView}</span> failed poll{failedInView === 1 ? '' : 's'}
          </span>
        ) : null}
      </header>
      <Trend lines={lines} marks={marks} windowS={windowS.value} end={end} paused={paused.value} revision={sampleRevision.value}
        themeKey={theme.value} height={170} scale={trendScale.value} />
    </section>
  );
}
