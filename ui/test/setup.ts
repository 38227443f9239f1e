import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';
import { initialData, useAppStore } from '../src/store';

beforeEach(() => {
  useAppStore.setState({ ...initialData });
});

afterEach(() => {
  cleanup();
  delete window.webkit;
});
