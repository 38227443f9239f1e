// Bundled into every end-to-end page before its own script runs: the same strict fake shell
// as the unit tests, filled from the fixture the test put on the window.
import { type BackendState, installFakeBridge } from '../test/fakeBridge';

const w = window as unknown as { __KAVRO_FIXTURE__?: Partial<BackendState>; __fake__?: unknown };
w.__fake__ = installFakeBridge(window, w.__KAVRO_FIXTURE__ ?? {});
