// The rules for the project's JavaScript: scripts that Node.js runs as CommonJS. tools/test-all
// copies this file beside the packages it installs, where require finds them.
'use strict';
const js = require('@eslint/js');

const project = {
    languageOptions: {
        ecmaVersion: 2022,
        sourceType: 'commonjs',
        globals: {console: 'readonly', process: 'readonly'},
    },
    linterOptions: {reportUnusedDisableDirectives: 'error'},
    rules: {
        'eqeqeq': 'error',
        'no-var': 'error',
        'prefer-const': 'error',
        'strict': ['error', 'global'],
    },
};

module.exports = [js.configs.recommended, project];
