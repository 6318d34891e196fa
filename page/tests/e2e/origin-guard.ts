// The page makes no network request of its own: a test after which the browser asked anything but
// the page's origin fails.
import { afterEach, expect } from 'vitest';
import { takeStrayRequests } from './harness';

afterEach(() => {
  expect(takeStrayRequests(), 'requests that left the page origin').toEqual([]);
});
