import './style.css';
import {bootSequence} from './boot';

const root = document.getElementById('app');
if (root) void bootSequence(root);
