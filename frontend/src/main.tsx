// Entry: mounts the frame into "root" and starts reading the language without waiting for it.
import { render } from 'preact';
import { getAgentBridge } from './agent';
import { App } from './App';
import { initLanguage } from './i18n';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('#root not found');
const bridge = getAgentBridge();
if (bridge) void initLanguage();
render(<App bridge={bridge} />, root);
