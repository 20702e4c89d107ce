// The game detail view. For now it shows the game's title and the way back.

import { escapeHtml, showView, type ViewEnv, type ViewId } from '../shell';
import type { Game } from '../types';

export function showDetail(env: ViewEnv, game: Game, games: Game[], from: ViewId): void {
  void games;
  showView(
    env.main,
    `<section class="view view-detail"><button type="button" class="btn ghost" id="detail-back">← Back</button><h1 class="view-title">${escapeHtml(game.title)}</h1></section>`,
  );
  env.main.querySelector('#detail-back')?.addEventListener('click', () => env.navigate(from));
}
