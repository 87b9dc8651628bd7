// How current a block's values are, in words: the time of the last good read, and once the
// values are stale their age and why, in amber with a symbol so that colour is not the only sign.

import { fmtClock } from '../../components/format';
import { fmtAge, type Freshness, STALE_WORDS } from '../../state/freshness';

const clock = (t: number) => fmtClock(t).slice(0, 8);

/** For the block header: "read 14:02:11", or "◷ 12 s old · not connected". */
export function FreshnessNote({ fresh }: { fresh: Freshness }) {
  if (fresh.goodAt === null) return null;
  if (fresh.stale === null) {
    return (
      <span class="freshness" data-fresh="current" title="Time of the last good read">
        read <span class="num">{clock(fresh.goodAt)}</span>
      </span>
    );
  }
  const age = fmtAge(fresh.ageS ?? 0);
  const why = STALE_WORDS[fresh.stale];
  return (
    <span class="freshness stale" data-fresh="stale" data-reason={fresh.stale}
      title={`The values shown were read at ${clock(fresh.goodAt)} and are ${age} old: ${why}.`}>
      <span aria-hidden="true">◷ </span><span class="num">{age}</span> old · {why} · last good read <span class="num">{clock(fresh.goodAt)}</span>
    </span>
  );
}

/** A short age beside values that are stale ("12 s old"); nothing while they are current. */
export function AgeTag({ fresh }: { fresh: Freshness }) {
  if (fresh.stale === null || fresh.ageS === null) return null;
  return <span class="age-tag" title={STALE_WORDS[fresh.stale]}>{fmtAge(fresh.ageS)} old</span>;
}
