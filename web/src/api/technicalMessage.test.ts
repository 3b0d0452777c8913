import { describe, expect, it } from 'vitest';
import { isTechnicalMessage } from './technicalMessage';

describe('isTechnicalMessage', () => {
  it.each([
    // Framework "no such route" answers, for every method.
    ['Cannot GET /api/v1/projects/12', true],
    ['Cannot POST /api/v1/auth/login', true],
    ['Cannot PUT /x', true],
    ['Cannot PATCH /x', true],
    ['Cannot DELETE /x', true],
    ['Cannot HEAD /x', true],
    ['Cannot OPTIONS /x', true],
    ['Cannot GET /', true],
    ['Cannot get /api/v1/projects', false],
    ['Cannot GET api/v1/projects', false],
    ['Cannot FETCH /api/v1/projects', false],
    ['Cannot delete a project that has running agents.', false],
    ['Error: Cannot GET /x', false],
    // Internals, in any letter case.
    ['NullPointerException in handler', true],
    ['PrismaClientKnownRequestError: unique constraint', true],
    ['connect ECONNREFUSED 127.0.0.1:5432', true],
    ['econnreset', true],
    ['request to db ETIMEDOUT', true],
    ['getaddrinfo ENOTFOUND redis', true],
    ['Unexpected token < in JSON at position 0', true],
    ['user.map is not a function', true],
    ["Cannot read properties of undefined (reading 'id')", true],
    ["Cannot read property 'name' OF NULL", true],
    ['See stack trace for details', true],
    ['INTERNAL SERVER ERROR', true],
    // Stack frames.
    ['Error\n    at handler (/srv/app/routes.js:10:5)', true],
    ['at Object.<anonymous> (index.js:1:1)', true],
    ['failed AT run_job_2.next (worker.js)', true],
    ['at  handler (x)', false],
    ['at handler(x)', false],
    ['Meet at noon tomorrow', false],
    ['that handler (x)', false],
    // What people are meant to read.
    ['Project name is already taken.', false],
    ['Your agent on build-box is offline.', false],
    ['You have reached the limit of 3 projects on the free plan.', false],
    ['', false],
  ])('%j → %s', (message, technical) => {
    expect(isTechnicalMessage(message)).toBe(technical);
  });
});
