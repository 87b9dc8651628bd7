// The browser tests run engines that keep their workspace, simulator, maps and recordings in the
// source tree's data folder, the one `scripts/run` uses too. What a person keeps there is set
// aside before the tests and put back after them, so a test run never costs anyone their setup.

import { copyFileSync, existsSync, mkdirSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { ARTEFACTS, DATA } from './support';

const KEPT = ['workspace.json', 'workspace.damaged.json', 'simulator.json', 'simulator.damaged.json', 'plant.json', 'plant.damaged.json', 'maps.json', 'maps.damaged.json'];
const aside = join(ARTEFACTS, 'data-set-aside');

export function setup() {
  mkdirSync(aside, { recursive: true });
  for (const name of KEPT) {
    rmSync(join(aside, name), { force: true });
    if (existsSync(join(DATA, name))) copyFileSync(join(DATA, name), join(aside, name));
  }
}

export function teardown() {
  for (const name of KEPT) {
    if (existsSync(join(aside, name))) renameSync(join(aside, name), join(DATA, name));
    else rmSync(join(DATA, name), { force: true });
  }
}
