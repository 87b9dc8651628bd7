// On the demo line, the Poll view's empty state offers the demo instruments by their register
// maps: one click polls an instrument's every point by name, with units, names and limits.

import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { problem } from '../../api';
import { Problem } from '../../components/Problem';
import { connection } from '../../state/engine';
import { DEMO_MAPS, loadMaps, mapList, slavesOf } from '../../state/maps';
import { lineDraft } from '../../state/setup';
import { pollByMap } from './actions';

const trouble = signal<{ error: string; hint: string } | null>(null);
const busy = signal(false);

/** Whether the page's line is the demo line: the open one, else the one being set up. */
function onDemoLine(): boolean {
  const c = connection.value;
  return (c && c.status !== 'closed' ? c.settings.mode : lineDraft.value.mode) === 'demo';
}

export function DemoOffer() {
  const demo = onDemoLine();
  useEffect(() => {
    if (demo && mapList.value === null) void loadMaps();
  }, [demo]);
  if (!demo) return null;
  const offered = DEMO_MAPS.filter((d) => mapList.value?.some((m) => m.name === d.map));
  if (offered.length === 0) return null;
  return (
    <>
      <p class="demo-maps">
        Or poll a demo instrument by its register map, every point by name with its unit:{' '}
        {offered.map((d) => {
          const slave = slavesOf(d.map)[0] ?? d.slave;
          return (
            <>
              <button
                type="button"
                class="mono"
                disabled={busy.value}
                title={`Poll the demo ${d.title} (slave ${slave}) by its map`}
                onClick={async () => {
                  busy.value = true;
                  trouble.value = null;
                  try {
                    await pollByMap(d.map, { slave, points: null, intervalMs: 1000, maxGap: null });
                  } catch (e) {
                    trouble.value = problem(e);
                  } finally {
                    busy.value = false;
                  }
                }}
              >
                {d.map}
              </button>{' '}
            </>
          );
        })}
      </p>
      {trouble.value ? <Problem error={trouble.value.error} hint={trouble.value.hint} compact /> : null}
    </>
  );
}
