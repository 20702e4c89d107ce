import './style.css';
import picture from './assets/quillmoss.png';
import { appVersion } from './bridge';

const app = document.getElementById('app');
if (app) {
  app.innerHTML = `
    <main class="splash">
      <img class="splash-picture" src="${picture}" width="388" height="250" alt="">
      <h1 class="splash-name">Quillmoss Launcher</h1>
      <p class="splash-version"></p>
    </main>`;
  const version = app.querySelector<HTMLElement>('.splash-version');
  appVersion()
    .then((text) => {
      if (version) version.textContent = `Version ${text}`;
    })
    .catch(() => {
      // The version line is decoration; the page works without it.
    });
}
