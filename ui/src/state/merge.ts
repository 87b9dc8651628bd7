// Three-way merging of the workspace: when another window saved its version first, this page
// lays the changes it made since the version both started from over the other one, so that
// neither window's change is lost. Objects merge member by member; lists of objects merge
// element by element, an element known by its `id` (blocks) or else by its whole content
// (trend series, recorded columns); any other value is taken whole. Where both windows changed
// the same value, or one removed what the other changed, this page's change wins: it is the one
// being made again on top.

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

export function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((x, i) => same(x, b[i]));
  if (isObj(a) && isObj(b)) {
    const keys = Object.keys(a);
    return keys.length === Object.keys(b).length && keys.every((k) => k in b && same(a[k], b[k]));
  }
  return false;
}

/** The changes from `base` to `mine`, laid over `theirs`. `undefined` stands for "absent". */
export function merge3(base: unknown, mine: unknown, theirs: unknown): unknown {
  if (same(mine, base)) return theirs;
  if (same(theirs, base) || same(theirs, mine)) return mine;
  if (isObj(base) && isObj(mine) && isObj(theirs)) return mergeObjects(base, mine, theirs);
  if (isList(base) && isList(mine) && isList(theirs)) return mergeLists(base, mine, theirs);
  return mine;
}

function mergeObjects(base: Obj, mine: Obj, theirs: Obj): Obj {
  const out: Obj = {};
  const keys = [...Object.keys(theirs), ...Object.keys(mine).filter((k) => !(k in theirs))];
  for (const k of keys) {
    const v = merge3(base[k], mine[k], theirs[k]);
    if (v !== undefined) out[k] = v;
  }
  return out;
}

/** A list whose elements are all objects: it merges element by element. */
function isList(v: unknown): v is Obj[] {
  return Array.isArray(v) && v.every(isObj);
}

const keyOf = (o: Obj) => (typeof o.id === 'string' ? `id:${o.id}` : `is:${JSON.stringify(o)}`);

function byKey(list: Obj[]): Map<string, Obj> {
  const map = new Map<string, Obj>();
  for (const o of list) if (!map.has(keyOf(o))) map.set(keyOf(o), o);
  return map;
}

function mergeLists(base: Obj[], mine: Obj[], theirs: Obj[]): Obj[] {
  const b = byKey(base);
  const m = byKey(mine);
  const t = byKey(theirs);
  // The order of the side that changed it; when both did, theirs with this page's additions.
  const order = sameKeys(theirs, base) ? [...m.keys()] : [...t.keys()];
  if (!sameKeys(theirs, base)) {
    let after: string | null = null;
    for (const k of m.keys()) {
      // Only here: added, or changed while removed there.
      if (!t.has(k) && (!b.has(k) || !same(m.get(k), b.get(k)))) {
        // It goes after the one it followed on this page, else first.
        order.splice(after === null ? 0 : order.indexOf(after) + 1, 0, k);
      }
      if (order.includes(k)) after = k;
    }
  }
  const out: Obj[] = [];
  for (const k of order) {
    if (b.has(k) && !m.has(k)) continue; // removed here
    if (b.has(k) && !t.has(k) && same(m.get(k), b.get(k))) continue; // removed there, unchanged here
    const v = merge3(b.get(k), m.get(k), t.get(k));
    if (isObj(v)) out.push(v);
  }
  return out;
}

function sameKeys(a: Obj[], b: Obj[]): boolean {
  return same(a.map(keyOf), b.map(keyOf));
}
