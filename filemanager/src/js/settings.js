// The page's configuration: the server fills the placeholders of the
// <script type="application/json" id="fm-config"> block; the console may
// later update the preferences.

const defaults = {
    public: false,
    backendType: 'router',
    wsPort: 8899,
    docServerEnabled: false,
    docServer: '',
    server: '',
    callback: '',
    sharedLink: false,
    linkUrl: '',
    downscaleImages: true,
    scaleTo: 960,
};

function readConfig() {
    const block = document.getElementById('fm-config');
    if (!block)
        return {};
    try {
        const parsed = JSON.parse(block.textContent);
        return parsed && typeof parsed === 'object' ? parsed : {};
    } catch (error) {
        console.warn('Unreadable page configuration', error);
        return {};
    }
}

function asBool(value) {
    return value === true || value === 'true';
}

export const settings = { ...defaults, ...readConfig() };
settings.public = asBool(settings.public);
settings.docServerEnabled = asBool(settings.docServerEnabled);
settings.sharedLink = asBool(settings.sharedLink);
settings.downscaleImages = asBool(settings.downscaleImages);
settings.scaleTo = Number(settings.scaleTo) > 0 ? Number(settings.scaleTo) : defaults.scaleTo;
settings.wsPort = Number(settings.wsPort) > 0 ? Number(settings.wsPort) : defaults.wsPort;
