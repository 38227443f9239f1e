import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';
import { initialData, resetEventReloads, useAppStore } from '../src/store';

beforeEach(() => {
  useAppStore.setState({ ...initialData });
  resetEventReloads();
});

afterEach(() => {
  cleanup();
  delete window.webkit;
});
