// Web addresses the About tab opens; a packager may point them elsewhere.
export const DOWNLOAD_URL = 'https://kavro.example/download';
export const PROFILE_URL = 'https://kavro.example/team';
export const PROFILE_LINK_TEXT = 'kavro.example/team';
export const SUPPORT_URL = 'https://kavro.example/support';
